// The status card of 分类: the run over the chosen scope, with its counts, the picture in work,
// the cloud's answer for the last picture and the latest results.
import { ErrorText } from '../common/ErrorText';
import { convertFileSrc } from '../ipc/client';
import type { ClassifierStatus, StatusAsset } from '../ipc/types';
import type { Classification } from './useClassification';

const PHASES: Record<string, string> = {
  idle: '空闲',
  loading: '正在加载',
  downloading: '正在下载',
  scanning: '正在扫描',
  classifying: '正在分类',
  complete: '已完成',
  stopped: '已停止',
  error: '出错',
};

function thumbSrc(path: string | null): string | null {
  try {
    return path ? convertFileSrc(path) : null;
  } catch {
    return null;
  }
}

function Thumb(props: { asset: StatusAsset }) {
  const src = thumbSrc(props.asset.thumb_path);
  return src ? <img className="cls-thumb" src={src} alt="" /> : <span className="cls-thumb" />;
}

export function ClassificationStatus(props: { c: Classification; status: ClassifierStatus }) {
  const { c, status: s } = props;
  return (
    <section className="card cls-status" data-testid="cls-status">
      {s.busy && !c.own ? (
        <p className="muted" data-testid="cls-other-run">
          另一个分类任务正在进行：{s.message || s.phase}
        </p>
      ) : !c.own ? (
        // The last run was over another scope: its counts and results are not this scope's.
        <p className="muted" data-testid="cls-not-run">
          尚未在这里运行分类。
        </p>
      ) : c.foundNothing ? (
        <div className="cls-found-nothing" data-testid="cls-found-nothing">
          <p>
            {c.recursive
              ? '这个文件夹和它的子文件夹里都没有找到可以分类的图片。'
              : '这个文件夹里没有找到可以分类的图片：没有包含子文件夹，子文件夹里的图片不会被分类。'}
          </p>
          {!c.recursive && (
            <button
              disabled={s.busy || c.noLocalModel}
              onClick={c.startWithSubfolders}
              data-testid="cls-with-subfolders"
            >
              包含子文件夹重新分类
            </button>
          )}
        </div>
      ) : (
        <RunDetails status={s} />
      )}
    </section>
  );
}

function RunDetails(props: { status: ClassifierStatus }) {
  const { status: s } = props;
  return (
    <>
      <div className="cls-line">
        <span className="cls-phase" data-testid="cls-phase" data-phase={s.phase}>
          {s.phase ? (PHASES[s.phase] ?? s.phase) : '空闲'}
        </span>
        <span data-testid="cls-message">{s.message}</span>
      </div>
      <div className="muted small" data-testid="cls-counts">
        已完成 {s.done} / {s.total}，失败 {s.failed}
        {s.qiv_done > 0 && `，云端 ${s.qiv_done}`}
        {(s.cloud_running > 0 || s.cloud_queued > 0) && `，云端进行中 ${s.cloud_running}，排队 ${s.cloud_queued}`}
        {s.acceleration && `，加速：${s.acceleration}`}
      </div>
      {s.current_asset && (
        <div className="cls-line" data-testid="cls-current">
          <Thumb asset={s.current_asset} /> 正在分类：{s.current_asset.name}
        </div>
      )}
      {s.qiv_progress && (
        <div className="cls-qiv" data-testid="cls-qiv">
          <Thumb asset={s.qiv_progress.asset} />
          <div>
            <div>{s.qiv_progress.asset.name}</div>
            <div className="muted small">{s.qiv_progress.message}</div>
            {s.qiv_progress.report && (
              <div className="small">
                {s.qiv_progress.report.error
                  ? null
                  : s.qiv_progress.report.no_match
                    ? '没有匹配的标签'
                    : s.qiv_progress.report.labels
                        .filter((l) => l.selected || (l.probability ?? 0) > 0)
                        .map((l) => (l.probability !== null ? `${l.name} ${Math.round(l.probability * 100)}%` : l.name))
                        .join('，') || '未选出标签'}
                {s.qiv_progress.report.error && (
                  <span className="error-text">
                    <ErrorText text={s.qiv_progress.report.error} />
                  </span>
                )}
              </div>
            )}
          </div>
        </div>
      )}
      {s.last_error && (
        <div className="error-box" data-testid="cls-last-error">
          <ErrorText text={s.last_error} />
        </div>
      )}
      {s.recent_results.length > 0 && (
        <ul className="cls-results" data-testid="cls-results">
          {s.recent_results
            .slice()
            .reverse()
            .map((r) => (
              <li key={`${r.sequence}-${r.asset.id}`}>
                <Thumb asset={r.asset} />
                <span>{r.asset.name}</span>
                {r.error ? (
                  <span className="error-text small">
                    <ErrorText text={r.error} />
                  </span>
                ) : (
                  <span className="muted small">{r.tags.length ? r.tags.join('、') : '无标签'}</span>
                )}
              </li>
            ))}
        </ul>
      )}
      {s.recent_cloud_handoffs.length > 0 && (
        <div className="muted small" data-testid="cls-handoffs">
          转交云端：{s.recent_cloud_handoffs.map((a) => a.name).join('、')}
        </div>
      )}
    </>
  );
}
