// 生成记录: how a generated picture was made, turn by turn, oldest first. Paths from the back end
// load through the file address only; every text is shown as text.
import { useEffect, useState } from 'react';
import { Modal } from '../../common/Modal';
import { convertFileSrc } from '../../ipc/client';
import { generationHistory } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { Asset, GenerationSessionDetails } from '../../ipc/types';
import { sendPackToCanvas } from '../../common/packHandoff';
import { emptyText, turnToPack, turnView } from './historyView';
import '../prompts/prompts.css';
import { ErrorText } from '../../common/ErrorText';

function src(path: string | null): string | null {
  if (!path) return null;
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

export function HistoryDialog(props: {
  asset: Asset;
  projectId: string | null;
  /** Where a turn can be loaded back; without them the record is read-only. */
  projects?: { id: string; name: string }[];
  onOpenProject?: (projectId: string) => void;
  onClose: () => void;
}) {
  const { asset } = props;
  const [target, setTarget] = useState(props.projectId ?? '');
  const canLoad = !!props.onOpenProject && !!props.projects;
  const [read, setRead] = useState<{ value: GenerationSessionDetails | null; error: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    // The project is always sent: the active one, or null.
    generationHistory({ assetId: asset.id, projectId: props.projectId }).then(
      (value) => live && setRead({ value, error: null }),
      (e) => live && setRead({ value: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [asset.id, props.projectId]);

  const h = read?.value;
  const empty = h ? emptyText(h, asset.generation_session_id !== null) : null;
  return (
    <Modal
      title={`生成记录 · ${asset.name}`}
      testId="generation-history"
      onClose={props.onClose}
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="selection-prompts history">
        {!read && <span className="muted">正在读取…</span>}
        {read?.error && (
          <p className="error-text">
            读取生成记录失败：
            <ErrorText text={read.error} />
          </p>
        )}
        {empty && (
          <p className="muted" data-testid="history-empty">
            {empty}
          </p>
        )}
        {h && h.visual_profile && (
          <p className="muted">
            视觉档案：{h.visual_profile.profileId} · v{h.visual_profile.version}
          </p>
        )}
        {canLoad && (h?.turns.length ?? 0) > 0 && (
          <label className="field">
            <span>载入到哪个项目</span>
            <select value={target} aria-label="载入项目" onChange={(e) => setTarget(e.target.value)}>
              <option value="">{props.projects!.length ? '选择项目…' : '还没有项目，请先在“项目”中新建'}</option>
              {props.projects!.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
        )}
        {h?.turns.map((t, i) => {
          const v = turnView(t, i);
          return (
            <div key={v.key} className="history-turn" data-testid="history-turn">
              <div className="prompt-head">
                <span className="prompt-title">第 {i + 1} 轮</span>
                <span className="muted">{v.facts.join(' · ')}</span>
                {canLoad && (
                  <button
                    disabled={!target}
                    title={target ? undefined : '先选择项目'}
                    onClick={() => {
                      sendPackToCanvas(turnToPack(t, target));
                      props.onClose();
                      props.onOpenProject!(target);
                    }}
                  >
                    载入到画板
                  </button>
                )}
              </div>
              <div className="prompt-body">{v.prompt}</div>
              {v.applied && <div className="muted history-alt">实际提示词：{v.applied}</div>}
              {v.raw && <div className="muted history-alt">原始提示词：{v.raw}</div>}
              {v.images.length > 0 && (
                <div className="pack-refs">
                  {v.images.map((p, j) => {
                    const s = src(p);
                    return s ? <img key={j} src={s} alt="" /> : null;
                  })}
                </div>
              )}
              {v.references.map((r, j) => (
                <div key={j} className="history-ref" data-testid="history-ref">
                  <span>参考：{r.name}</span>
                  {r.annotation && <span className="muted"> · 标注：{r.annotation}</span>}
                </div>
              ))}
            </div>
          );
        })}
        {h && h.references.length > 0 && <h4>会话参考图（{h.references.length}）</h4>}
        {h && (h.dimension_assets?.length ?? 0) > 0 && <h4>维度参考（{h.dimension_assets!.length}）</h4>}
      </div>
    </Modal>
  );
}
