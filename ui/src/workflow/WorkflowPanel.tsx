// The workflow document beside the canvas: its cards with prompt and provider, their wiring, and
// the raw document. Each change saves the whole document; nothing here starts a run.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { uuid } from '../canvas/ids';
import { ASSET_DRAG_TYPE, type DraggedAsset } from '../canvas/layout';
import { list, obj, str } from '../canvas/model';
import { statusText } from '../canvas/agentPayload';
import {
  activeRun,
  asDoc,
  CONFLICT,
  newWorkflowNode,
  withImageInput,
  withNode,
  withoutNode,
  withWire,
  WORKFLOW_CARD,
  WorkflowSession,
} from './workflowDoc';

const KINDS = [
  'generation',
  'text',
  'loop',
  'skill',
  'agent',
  'trigger',
  'planner',
  'instruction',
  'comfy-video',
  'visual-profile',
];
const INPUT_PORTS = ['image', 'text', 'signal', 'visual-profile', 'first-frame', 'last-frame', 'completion'];

function JsonEditor(props: { text: string; onApply: (v: unknown) => void }) {
  const [draft, setDraft] = useState(props.text);
  const [bad, setBad] = useState<string | null>(null);
  return (
    <div className="workflow-json">
      <textarea
        aria-label="工作流 JSON"
        data-testid="workflow-json"
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        spellCheck={false}
      />
      {bad && <div className="error-text">{bad}</div>}
      <button
        onClick={() => {
          try {
            props.onApply(JSON.parse(draft));
            setBad(null);
          } catch (e) {
            // The text stays as typed.
            setBad(`JSON 格式有误：${(e as Error).message}`);
          }
        }}
      >
        应用
      </button>
    </div>
  );
}

export function WorkflowPanel(props: { projectId: string | null }) {
  const session = useMemo(() => (props.projectId ? new WorkflowSession(props.projectId) : null), [props.projectId]);
  useEffect(() => void session?.load(), [session]);
  const state = useSyncExternalStore(session?.subscribe ?? (() => () => {}), session?.get ?? (() => null));
  const [tab, setTab] = useState<'cards' | 'json'>('cards');
  const [wire, setWire] = useState<{ from: string; to: string; port: string }>({ from: '', to: '', port: 'text' });
  if (!session || !state) return <p className="muted small">快速画布保存为项目后才能编辑工作流。</p>;
  const { doc } = state;
  const run = activeRun(doc);
  const edit = (next: typeof doc) => void session.edit(next);
  const ids = doc.nodes.map((n) => str(n.id) ?? '');
  return (
    <div className="workflow-panel" data-testid="workflow-panel">
      <div className="side-head">
        <span>工作流</span>
        <span className="muted small" data-testid="workflow-revision">
          版本 {state.revision}
          {state.saving ? '，正在保存…' : ''}
        </span>
      </div>
      {run && (
        <div className="muted small" data-testid="workflow-run">
          运行中的工作流：{statusText(run.status)}（只读）
        </div>
      )}
      {state.error && (
        <div className="save-error" role="alert" data-testid="workflow-error">
          <span>{state.error}</span>
          {state.conflict ? (
            <button onClick={() => void session.load()}>重新载入（放弃本地修改）</button>
          ) : (
            <button onClick={() => void session.retry()}>重试</button>
          )}
        </div>
      )}
      <div className="tabs">
        <button className={tab === 'cards' ? 'tab active' : 'tab'} onClick={() => setTab('cards')}>
          卡片
        </button>
        <button
          className={tab === 'json' ? 'tab active' : 'tab'}
          onClick={() => setTab('json')}
          data-testid="workflow-json-tab"
        >
          JSON
        </button>
      </div>
      {tab === 'json' ? (
        <JsonEditor
          key={`${state.revision}-${state.conflict}`}
          text={JSON.stringify(doc, null, 2)}
          onApply={(v) => edit(asDoc(v))}
        />
      ) : (
        <>
          <button
            data-testid="workflow-add"
            disabled={run !== null}
            onClick={() => {
              const last = doc.nodes[doc.nodes.length - 1];
              const x = typeof last?.x === 'number' ? last.x + WORKFLOW_CARD.width + 40 : 0;
              edit(withNode(doc, newWorkflowNode(uuid(), { x, y: 0 })));
            }}
          >
            添加卡片
          </button>
          {doc.nodes.map((n) => {
            const id = str(n.id) ?? '';
            const inputs = obj(n.inputs) ?? {};
            return (
              <div
                key={id}
                className="workflow-card"
                data-testid="workflow-card"
                onDragOver={(e) => {
                  if (run === null && e.dataTransfer.types.includes(ASSET_DRAG_TYPE)) e.preventDefault();
                }}
                onDrop={(e) => {
                  const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
                  if (!raw || run !== null) return;
                  e.preventDefault();
                  // A library picture lands on the card's image port.
                  edit(withImageInput(doc, id, (JSON.parse(raw) as DraggedAsset).id));
                }}
              >
                <div className="side-head">
                  <select
                    aria-label="卡片类型"
                    value={str(n.kind) ?? ''}
                    disabled={run !== null}
                    onChange={(e) => edit(withNode(doc, { ...n, kind: e.target.value }))}
                  >
                    {KINDS.map((k) => (
                      <option key={k}>{k}</option>
                    ))}
                  </select>
                  <span className="muted small">
                    ({String(n.x)}, {String(n.y)})
                  </span>
                  <button
                    className="small-button danger-text"
                    disabled={run !== null}
                    onClick={() => edit(withoutNode(doc, id))}
                  >
                    删除
                  </button>
                </div>
                <textarea
                  aria-label="提示词"
                  placeholder="提示词"
                  value={str(n.prompt) ?? ''}
                  disabled={run !== null}
                  onChange={(e) => edit(withNode(doc, { ...n, prompt: e.target.value }))}
                />
                <input
                  aria-label="服务"
                  placeholder="服务"
                  value={str(n.provider) ?? ''}
                  disabled={run !== null}
                  onChange={(e) => edit(withNode(doc, { ...n, provider: e.target.value }))}
                />
                <div className="muted small">
                  {Object.entries(inputs).map(([port, refs]) => (
                    <div key={port}>
                      {port} ←{' '}
                      {list(refs)
                        .map((r) => str(obj(r)?.nodeId) ?? str(obj(r)?.assetId) ?? '?')
                        .join('，') || '（空）'}
                    </div>
                  ))}
                </div>
              </div>
            );
          })}
          {doc.nodes.length > 1 && (
            <div className="workflow-wire">
              <select aria-label="从" value={wire.from} onChange={(e) => setWire({ ...wire, from: e.target.value })}>
                <option value="">从…</option>
                {ids.map((i) => (
                  <option key={i}>{i}</option>
                ))}
              </select>
              <select aria-label="到" value={wire.to} onChange={(e) => setWire({ ...wire, to: e.target.value })}>
                <option value="">到…</option>
                {ids.map((i) => (
                  <option key={i}>{i}</option>
                ))}
              </select>
              <select
                aria-label="输入端口"
                value={wire.port}
                onChange={(e) => setWire({ ...wire, port: e.target.value })}
              >
                {INPUT_PORTS.map((p) => (
                  <option key={p}>{p}</option>
                ))}
              </select>
              <button
                disabled={!wire.from || !wire.to || run !== null}
                onClick={() =>
                  edit(withWire(doc, wire.from, wire.port === 'image' ? 'image' : 'text', wire.to, wire.port))
                }
              >
                连接
              </button>
            </div>
          )}
        </>
      )}
      {state.conflict && <p className="muted small">{CONFLICT}。你的修改仍保留在这里，重新载入前可以先复制 JSON。</p>}
    </div>
  );
}
