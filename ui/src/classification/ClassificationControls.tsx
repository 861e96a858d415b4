// The controls card of 分类: start and stop, what a run relabels, automatic and cloud
// classification, the local models, and why a local run cannot start.
import { ErrorText } from '../common/ErrorText';
import {
  localClassificationEnable,
  localClassificationStart,
  localClassificationStop,
  localClassificationVectorInstall,
  localClassificationVectorUninstall,
} from '../ipc/commands';
import { relabelNote } from './relabelNotes';
import type { Classification } from './useClassification';

function sizeText(n: number): string {
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function ClassificationControls(props: { c: Classification }) {
  const { c } = props;
  const { status: s, scope, relabel, settings, run, noLocalModel } = c;
  return (
    <section className="card cls-controls">
      <div className="inline-form">
        <button
          className="primary"
          disabled={!s || s.busy || noLocalModel}
          onClick={() => void c.start()}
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
            onClick={() => c.setAskReclassify(true)}
            data-testid="cls-reclassify-all"
          >
            全部重新分类
          </button>
        )}
        <label>
          <input type="checkbox" checked={relabel} onChange={(e) => c.setRelabel(e.target.checked)} />{' '}
          也重新分类已有标签的图片
        </label>
      </div>
      <p className="muted small" data-testid="cls-relabel-note">
        {relabelNote(relabel, c.classifier)}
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
            onChange={(e) => c.setCloud(e.target.checked)}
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
            onClick={() => void run(() => localClassificationStart({ install: true, pendingOnly: true, tagId: null }))}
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
      {noLocalModel && s && (
        <div className="cls-need-model" data-testid="cls-need-model">
          <span>
            {s.supported
              ? '本地分类需要先安装本地模型；也可以改用云端分类，不需要安装。'
              : '这台电脑无法运行本地分类模型。请改用云端分类（QIV）：图片会发送到云端判断标签。'}
          </span>
          <button
            className="primary"
            disabled={!settings}
            onClick={() => void c.setCloud(true)}
            data-testid="cls-use-cloud"
          >
            改用云端分类
          </button>
        </div>
      )}
      {c.downloading && s && (
        <div data-testid="cls-download">
          <progress max={s.download_total} value={s.download_done} /> {sizeText(s.download_done)} /{' '}
          {sizeText(s.download_total)}
        </div>
      )}
      {c.error && (
        <div className="error-box" data-testid="cls-error">
          <ErrorText text={c.error} />
        </div>
      )}
    </section>
  );
}
