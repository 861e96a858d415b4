// 分类: sorting pictures by the user's own labels, over the library, a project, a folder on disk
// or the data folder. While the screen is open the status is asked every second and each progress
// event is laid over the last reply; leaving the screen stops every poll.
import { useCallback, useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { useStore } from '../common/store';
import { Modal } from '../common/Modal';
import { convertFileSrc } from '../ipc/client';
import {
  folderClassificationStart,
  globalClassificationStart,
  listProjects,
  localClassificationEnable,
  localClassificationStart,
  localClassificationStatus,
  localClassificationStop,
  localClassificationVectorInstall,
  localClassificationVectorUninstall,
  openDialog,
  projectClassificationStart,
  reclassifyAll,
} from '../ipc/commands';
import type { ClassifierStatus, ProjectSummary, StatusAsset } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { onClassificationProgress } from '../files/fileEvents';
import { loadSettings, saveField, settingsStore } from '../settings/settingsState';
import { LabelsView } from './LabelsView';
import { Poller } from '../common/poller';
import { isOwnRun, mergeProgress, type Scope } from './statusMerge';
import { reclassifyAllQuestion, relabelNote, type ClassifierKind } from './relabelNotes';
import './classification.css';
import { ErrorText } from '../common/ErrorText';

export const STATUS_POLL_MS = 1000;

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

function sizeText(n: number): string {
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function ClassificationScreen() {
  const [scope, setScope] = useState<Scope>({ kind: 'library' });
  const [status, setStatus] = useState<ClassifierStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [relabel, setRelabel] = useState(false);
  const [recursive, setRecursive] = useState(false);
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [askReclassify, setAskReclassify] = useState(false);
  const settings = useStore(settingsStore);
  const classifier: ClassifierKind = settings?.qiv_image_classification_enabled ? 'cloud' : 'local';

  useEffect(() => {
    const p = new Poller(localClassificationStatus, STATUS_POLL_MS, setStatus, {
      onError: (e) => setError(errorText(e)),
    });
    p.start();
    let stop: (() => void) | null = null;
    let live = true;
    void onClassificationProgress<ClassifierStatus>(({ payload }) =>
      setStatus((last) => mergeProgress(last, payload)),
    ).then((u) => (live ? (stop = u) : u()));
    listProjects().then(setProjects, () => {});
    if (!settingsStore.get()) loadSettings().catch(() => {});
    return () => {
      live = false;
      p.stop();
      stop?.();
    };
  }, []);

  const run = useCallback(async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
      setStatus(await localClassificationStatus());
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const start = () => {
    const pendingOnly = !relabel;
    switch (scope.kind) {
      case 'library':
        return run(() => localClassificationStart({ install: false, pendingOnly, tagId: null }));
      case 'project':
        return run(() => projectClassificationStart({ projectId: scope.projectId, pendingOnly, tagId: null }));
      case 'folder':
        return run(() => folderClassificationStart({ root: scope.root, recursive, pendingOnly, tagId: null }));
      case 'global':
        return run(() => globalClassificationStart({ pendingOnly, tagId: null }));
    }
  };

  const pickFolder = async () => {
    try {
      const dir = await openDialog({ title: '选择要分类的文件夹', directory: true, multiple: false });
      if (typeof dir === 'string' && dir) setScope({ kind: 'folder', root: dir });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const s = status;
  const own = s ? isOwnRun(s, scope) : false;
  const downloading = s?.phase === 'downloading' && s.download_total > 0;
  // A local run needs the model pack: without it every start is refused, so say why up front.
  const noLocalModel = classifier === 'local' && !!s && !s.installed;
  const switchToCloud = () =>
    saveField('qiv_image_classification_enabled', true).catch((x) => reportError('保存设置失败', x));
  // A folder run that found no picture: with subfolders left out that is the usual reason.
  const foundNothing = !!s && own && scope.kind === 'folder' && s.phase === 'complete' && s.total === 0;

  return (
    <div className="classification" data-testid="classification-screen">
      <div className="cls-main">
        <div className="cls-scopes segmented" role="tablist">
          <button
            className={scope.kind === 'library' ? 'active' : ''}
            data-testid="scope-library"
            onClick={() => setScope({ kind: 'library' })}
          >
            素材库
          </button>
          <button
            className={scope.kind === 'project' ? 'active' : ''}
            disabled={projects.length === 0}
            onClick={() => projects[0] && setScope({ kind: 'project', projectId: projects[0].id })}
          >
            项目
          </button>
          <button className={scope.kind === 'folder' ? 'active' : ''} onClick={() => void pickFolder()}>
            本机文件夹…
          </button>
          <button
            className={scope.kind === 'global' ? 'active' : ''}
            data-testid="scope-global"
            onClick={() => setScope({ kind: 'global' })}
          >
            资料目录
          </button>
        </div>
        {scope.kind === 'project' && (
          <select
            value={scope.projectId}
            onChange={(e) => setScope({ kind: 'project', projectId: e.target.value })}
            data-testid="scope-project"
          >
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        )}
        {scope.kind === 'folder' && (
          <div className="inline-form">
            <span className="files-path" data-testid="scope-folder">
              {scope.root}
            </span>
            <label>
              <input type="checkbox" checked={recursive} onChange={(e) => setRecursive(e.target.checked)} />{' '}
              包含子文件夹
            </label>
          </div>
        )}

        <section className="card cls-controls">
          <div className="inline-form">
            <button
              className="primary"
              disabled={!s || s.busy || noLocalModel}
              onClick={() => void start()}
              data-testid="cls-start"
            >
              开始分类
            </button>
            <button disabled={!s?.busy} onClick={() => void run(localClassificationStop)} data-testid="cls-stop">
              停止
            </button>
            {scope.kind === 'library' && (
              <button
                disabled={!s || s.busy || noLocalModel}
                onClick={() => setAskReclassify(true)}
                data-testid="cls-reclassify-all"
              >
                全部重新分类
              </button>
            )}
            <label>
              <input type="checkbox" checked={relabel} onChange={(e) => setRelabel(e.target.checked)} />{' '}
              也重新分类已有标签的图片
            </label>
          </div>
          <p className="muted small" data-testid="cls-relabel-note">
            {relabelNote(relabel, classifier)}
          </p>
          <div className="inline-form">
            <label data-testid="cls-auto">
              <input
                type="checkbox"
                checked={s?.enabled ?? false}
                disabled={!s}
                onChange={(e) => {
                  const enabled = e.target.checked;
                  void run(() => localClassificationEnable({ enabled }));
                }}
              />{' '}
              新素材自动分类
            </label>
            <label data-testid="cls-cloud">
              <input
                type="checkbox"
                checked={settings?.qiv_image_classification_enabled ?? false}
                disabled={!settings}
                onChange={(e) =>
                  saveField('qiv_image_classification_enabled', e.target.checked).catch((x) =>
                    reportError('保存设置失败', x),
                  )
                }
              />{' '}
              使用云端分类（QIV）
            </label>
          </div>
          <div className="inline-form">
            <span className="muted small">
              本地模型：
              {s
                ? s.installed
                  ? `已安装${s.model ? `（${s.model}）` : ''}`
                  : s.supported
                    ? '未安装'
                    : '此设备不支持'
                : '…'}
            </span>
            {s && !s.installed && s.supported && (
              <button
                disabled={s.busy}
                onClick={() =>
                  void run(() => localClassificationStart({ install: true, pendingOnly: true, tagId: null }))
                }
                data-testid="cls-install"
              >
                安装本地模型
              </button>
            )}
            <span className="muted small">
              向量模型：{s ? (s.vector_installed ? '已安装' : s.vector_supported ? '未安装' : '此设备不支持') : '…'}
            </span>
            {s?.vector_supported && !s.vector_installed && (
              <button
                disabled={s.busy}
                onClick={() => void run(localClassificationVectorInstall)}
                data-testid="vector-install"
              >
                安装向量模型
              </button>
            )}
            {s?.vector_installed && (
              <button disabled={s.busy} onClick={() => void run(localClassificationVectorUninstall)}>
                卸载向量模型
              </button>
            )}
          </div>
          {noLocalModel && (
            <div className="cls-need-model" data-testid="cls-need-model">
              <span>
                {s.supported
                  ? '本地分类需要先安装本地模型；也可以改用云端分类，不需要安装。'
                  : '这台电脑无法运行本地分类模型。请改用云端分类（QIV）：图片会发送到云端判断标签。'}
              </span>
              <button
                className="primary"
                disabled={!settings}
                onClick={() => void switchToCloud()}
                data-testid="cls-use-cloud"
              >
                改用云端分类
              </button>
            </div>
          )}
          {downloading && s && (
            <div data-testid="cls-download">
              <progress max={s.download_total} value={s.download_done} /> {sizeText(s.download_done)} /{' '}
              {sizeText(s.download_total)}
            </div>
          )}
          {error && (
            <div className="error-box" data-testid="cls-error">
              <ErrorText text={error} />
            </div>
          )}
        </section>

        {s && (
          <section className="card cls-status" data-testid="cls-status">
            {s.busy && !own ? (
              <p className="muted" data-testid="cls-other-run">
                另一个分类任务正在进行：{s.message || s.phase}
              </p>
            ) : !own ? (
              // The last run was over another scope: its counts and results are not this scope's.
              <p className="muted" data-testid="cls-not-run">
                尚未在这里运行分类。
              </p>
            ) : foundNothing ? (
              <div className="cls-found-nothing" data-testid="cls-found-nothing">
                <p>
                  {recursive
                    ? '这个文件夹和它的子文件夹里都没有找到可以分类的图片。'
                    : '这个文件夹里没有找到可以分类的图片：没有包含子文件夹，子文件夹里的图片不会被分类。'}
                </p>
                {!recursive && (
                  <button
                    disabled={s.busy || noLocalModel}
                    onClick={() => {
                      setRecursive(true);
                      if (scope.kind === 'folder')
                        void run(() =>
                          folderClassificationStart({
                            root: scope.root,
                            recursive: true,
                            pendingOnly: !relabel,
                            tagId: null,
                          }),
                        );
                    }}
                    data-testid="cls-with-subfolders"
                  >
                    包含子文件夹重新分类
                  </button>
                )}
              </div>
            ) : (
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
                  {(s.cloud_running > 0 || s.cloud_queued > 0) &&
                    `，云端进行中 ${s.cloud_running}，排队 ${s.cloud_queued}`}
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
                                  .map((l) =>
                                    l.probability !== null ? `${l.name} ${Math.round(l.probability * 100)}%` : l.name,
                                  )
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
            )}
          </section>
        )}
      </div>
      {askReclassify && (
        <Modal
          title="全部重新分类？"
          testId="cls-reclassify-confirm"
          onClose={() => setAskReclassify(false)}
          actions={
            <>
              <button onClick={() => setAskReclassify(false)}>取消</button>
              <button
                className="primary"
                onClick={() => {
                  setAskReclassify(false);
                  void run(reclassifyAll);
                }}
              >
                重新分类
              </button>
            </>
          }
        >
          <p>{reclassifyAllQuestion(classifier)}</p>
        </Modal>
      )}
      <aside className="cls-side">
        <LabelsView key={JSON.stringify(scope)} scope={scope} />
      </aside>
    </div>
  );
}
