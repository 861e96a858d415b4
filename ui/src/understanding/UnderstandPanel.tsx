// Understanding one asset in its detail panel: describe it (with progress and cancel), the
// newest caption's dimensions, and a prompt derived into the prompt library.
import { useEffect, useState } from 'react';
import { notify } from '../common/notices';
import { Store, useStore } from '../common/store';
import { codexGeneratePromptForAsset, getPromptedAsset, onAnalysesChanged } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { AssetWithCaption } from '../ipc/types';
import { NamingStatus } from './NamingStatus';
import { describeQueue, type DescribeOptions } from './describeQueue';
import './understanding.css';
import { ErrorText } from '../common/ErrorText';

/** The provider and instruction last chosen; batches from the library use them too. */
export const describeDefaults = new Store<DescribeOptions>({ provider: 'codex', instruction: '' });

export const DIMENSIONS: [string, string][] = [
  ['composition', '构图'],
  ['light', '光影'],
  ['palette', '色调'],
  ['action', '动作'],
  ['mood', '氛围'],
];

const PARSE_STATUS: Record<string, string> = {
  structured: '结构完整',
  partial: '部分结构',
  raw_fallback: '未识别出结构',
};

/** The dimensions of a caption in their fixed order, known ones first, then any others. */
export function dimensionRows(dims: Record<string, string> | null): [string, string][] {
  if (!dims) return [];
  const known = new Map(DIMENSIONS);
  const rows: [string, string][] = DIMENSIONS.filter(([k]) => dims[k]).map(([k, label]) => [label, dims[k]]);
  for (const [k, v] of Object.entries(dims)) if (!known.has(k) && v) rows.push([k, v]);
  return rows;
}

export function UnderstandPanel(props: { assetId: string; onPromptAdded: () => void }) {
  const { assetId } = props;
  const defaults = useStore(describeDefaults);
  const queue = useStore(describeQueue.store);
  const mine = [...queue].reverse().find((e) => e.assetId === assetId);
  const [caption, setCaption] = useState<{ id: string; value: AssetWithCaption | null; error: string | null } | null>(
    null,
  );
  const [version, setVersion] = useState(0);
  const [prompting, setPrompting] = useState(false);
  const [promptError, setPromptError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getPromptedAsset(assetId).then(
      (value) => live && setCaption({ id: assetId, value, error: null }),
      (e) => live && setCaption({ id: assetId, value: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [assetId, version]);

  useEffect(() => {
    const off = onAnalysesChanged((m) => {
      if (!m.payload || m.payload.asset_id === assetId) setVersion((v) => v + 1);
    });
    return () => {
      off.then((f) => f()).catch(() => {});
    };
  }, [assetId]);

  const shown = caption?.id === assetId ? caption : null;
  const rows = dimensionRows(shown?.value?.dimensions ?? null);
  const running = mine?.state === 'running' || mine?.state === 'queued';

  const derivePrompt = () => {
    setPrompting(true);
    setPromptError(null);
    codexGeneratePromptForAsset(assetId, 'main')
      .then(
        () => {
          notify('提示词已加入提示词库');
          props.onPromptAdded();
        },
        (e) => setPromptError(errorText(e)),
      )
      .finally(() => setPrompting(false));
  };

  return (
    <section className="detail-section understand" data-testid="understand-panel">
      <h4>反推与提示词</h4>
      <div className="understand-form">
        <select
          aria-label="理解服务"
          value={defaults.provider}
          onChange={(e) =>
            describeDefaults.set((d) => ({ ...d, provider: e.target.value as DescribeOptions['provider'] }))
          }
        >
          <option value="codex">Codex</option>
          <option value="quorvelle-cloud">Quorvelle Cloud</option>
        </select>
        <input
          placeholder="请描述这张图片"
          aria-label="反推指令"
          value={defaults.instruction}
          onChange={(e) => describeDefaults.set((d) => ({ ...d, instruction: e.target.value }))}
        />
      </div>
      <div className="understand-actions">
        {running ? (
          <>
            <span className="busy-text" data-testid="describe-progress">
              {mine?.state === 'queued' ? '排队等待反推…' : '正在反推…'}
            </span>
            <button onClick={() => mine && describeQueue.cancel(mine.jobId)} data-testid="describe-cancel">
              取消
            </button>
          </>
        ) : (
          <button
            className="primary"
            data-testid="describe-asset"
            onClick={() => describeQueue.add([assetId], defaults)}
          >
            反推描述
          </button>
        )}
        <button disabled={prompting} onClick={derivePrompt} data-testid="derive-prompt">
          {prompting ? '正在生成提示词…' : '生成提示词'}
        </button>
      </div>
      {mine?.state === 'failed' && (
        <p className="error-text" data-testid="describe-error">
          反推失败：
          <ErrorText text={mine.error ?? ''} />
        </p>
      )}
      {mine?.state === 'cancelled' && <p className="muted">反推已取消</p>}
      {mine?.state === 'done' && mine.namingQueued && (
        <p className="muted" data-testid="naming-queued">
          已安排按描述自动命名（手动改过的名字不会被替换）
        </p>
      )}
      <NamingStatus />
      {promptError && (
        <p className="error-text">
          生成提示词失败：
          <ErrorText text={promptError} />
        </p>
      )}
      {shown?.error && (
        <p className="error-text">
          读取反推结果失败：
          <ErrorText text={shown.error} />
        </p>
      )}
      {rows.length > 0 && (
        <dl className="dimensions" data-testid="caption-dimensions">
          {rows.map(([label, body]) => (
            <div key={label} className="dimension">
              <dt>{label}</dt>
              <dd>{body}</dd>
            </div>
          ))}
        </dl>
      )}
      {shown?.value?.parse_status && (
        <small className="muted" data-testid="caption-parse-status">
          {PARSE_STATUS[shown.value.parse_status] ?? shown.value.parse_status}
        </small>
      )}
    </section>
  );
}
