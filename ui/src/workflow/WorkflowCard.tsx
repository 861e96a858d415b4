// One card of the workflow document on the canvas: its kind, prompt and provider edited in place,
// its ports with what is wired into them, and library pictures dropped onto its image ports.
import { Handle, Position, type NodeProps } from '@xyflow/react';
import { memo, useContext, type DragEvent } from 'react';
import { useCanvas } from '../cards/context';
import { ASSET_DRAG_TYPE, type DraggedAsset } from '../cards/layout';
import { list, obj, str } from '../common/payload';
import { useEditWorkflow } from './editContext';
import { convertFileSrc, developmentBuild } from '../ipc/client';
import {
  inputLabel,
  inputPortsOf,
  loopItemPort,
  withBodyCard,
  withLoopMode,
  withLoopStart,
  withoutBodyCard,
  isImagePort,
  outputPortsOf,
  PORT_TEXT,
  portY,
  withKind,
  withoutInput,
  type WorkflowCardData,
  type WorkflowElement,
  type WorkflowNode,
} from './board';
import { withImageInput, withNode, type WorkflowDoc } from './workflowDoc';
import { CARD_IN_RUN_DELETE, CARD_IN_RUN_KIND, withCardDeleted, withCardKind, type CardEdit } from './runner/prune';
import { notify } from '../common/notices';
import { VisualProfileStep } from '../visual_profile/VisualProfileStep';
import { ProjectIdContext } from '../visual_profile/stepContext';
import { CardRunBar } from './runner/RunControls';
import { ProfileConfirm } from './runner/ProfileConfirm';
import { AgentCardPanel } from './agentCard/AgentCardPanel';
import { PlannerPanel } from './planner/PlannerPanel';
import { WORKFLOW_KINDS } from './names';
import './workflow.css';

const draggedAsset = (e: DragEvent): DraggedAsset | null => {
  const raw = e.dataTransfer.getData(ASSET_DRAG_TYPE);
  return raw ? (JSON.parse(raw) as DraggedAsset) : null;
};

export const WorkflowCard = memo(function WorkflowCard(el: NodeProps<WorkflowElement>) {
  const { assets } = useCanvas();
  const { node: n, readOnly, held, name, loop } = el.data;
  const projectId = useContext(ProjectIdContext);
  const id = str(n.id) ?? '';
  const edit = useEditWorkflow();
  // Changes apply to the card as the document has it now, not as it was when this was drawn.
  const change = (fn: (cur: WorkflowNode) => WorkflowNode) =>
    edit((doc) => {
      const cur = doc.nodes.find((x) => x.id === id);
      return cur ? withNode(doc, fn(cur)) : doc;
    });
  // A run may have taken the card since it was drawn: the refusal is said, the document kept.
  const guarded = (doc: WorkflowDoc, r: CardEdit) => {
    if (r.ok) return r.doc;
    notify(r.error, 'error');
    return doc;
  };
  const inputs = obj(n.inputs) ?? {};
  const ins = inputPortsOf(n);
  const outs = outputPortsOf(n);
  const firstImagePort = ins.find(isImagePort);
  const target = obj(n.textTarget);

  // A picture lands on the port it is dropped on, or on the card's first image port.
  const acceptsPicture = (port: string | undefined) => (e: DragEvent) => {
    if (!readOnly && port && e.dataTransfer.types.includes(ASSET_DRAG_TYPE)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  const dropPicture = (port: string | undefined) => (e: DragEvent) => {
    const a = draggedAsset(e);
    if (!a || !port || readOnly) return;
    e.preventDefault();
    e.stopPropagation();
    edit((doc) => withImageInput(doc, id, a.id, port));
  };

  return (
    <div
      className={`card workflow-card${readOnly ? ' read-only' : ''}`}
      data-testid="workflow-card"
      data-workflow-id={id}
      onDragOver={acceptsPicture(firstImagePort)}
      onDrop={dropPicture(firstImagePort)}
    >
      <div className="workflow-card-head">
        <select
          className="nodrag"
          aria-label="卡片类型"
          value={str(n.kind) ?? ''}
          disabled={readOnly}
          title={held ? CARD_IN_RUN_KIND : undefined}
          onChange={(e) => {
            const kind = e.target.value;
            edit((doc) => guarded(doc, withCardKind(doc, id, kind, withKind)));
          }}
        >
          {Object.entries(WORKFLOW_KINDS)
            // The planner runs only in a development build; a card that already is one keeps its kind.
            .filter(([k]) => k !== 'planner' || n.kind === 'planner' || developmentBuild())
            .map(([k, text]) => (
              <option key={k} value={k}>
                {text}
              </option>
            ))}
        </select>
        <span className="muted small workflow-card-id" title={id} data-testid="workflow-card-name">
          {name ?? WORKFLOW_KINDS[str(n.kind) ?? ''] ?? '卡片'}
        </span>
        <button
          className="small-button danger-text nodrag"
          disabled={readOnly}
          title={held ? CARD_IN_RUN_DELETE : undefined}
          aria-label="删除工作流卡片"
          onClick={() => edit((doc) => guarded(doc, withCardDeleted(doc, id)))}
        >
          删除
        </button>
      </div>
      <textarea
        className="nodrag nowheel workflow-prompt"
        aria-label="提示词"
        placeholder="提示词"
        value={str(n.prompt) ?? ''}
        disabled={readOnly}
        onChange={(e) => change((cur) => ({ ...cur, prompt: e.target.value }))}
      />
      <input
        className="nodrag workflow-provider"
        aria-label="服务"
        placeholder="服务"
        value={str(n.provider) ?? ''}
        disabled={readOnly}
        onChange={(e) => change((cur) => ({ ...cur, provider: e.target.value }))}
      />
      {n.kind === 'visual-profile' && (
        <VisualProfileStep
          nodeId={id}
          name={str(n.profileName) ?? ''}
          assetIds={list(inputs.image)
            .map((r) => str(obj(r)?.assetId))
            .filter((x): x is string => !!x)}
          requirements={str(n.prompt) ?? ''}
          output={obj(obj(n.outputs)?.['visual-profile'])}
          readOnly={readOnly}
          onName={(profileName) => change((cur) => ({ ...cur, profileName }))}
          onOutput={(out) =>
            change((cur) => ({ ...cur, outputs: { ...(obj(cur.outputs) ?? {}), 'visual-profile': out } }))
          }
        />
      )}
      <CardRunBar projectId={projectId} nodeId={id} kind={str(n.kind) ?? ''} />
      {n.kind === 'visual-profile' && <ProfileConfirm projectId={projectId} nodeId={id} />}
      {typeof n.triggerStopped === 'string' && <div className="error-text small">{n.triggerStopped}</div>}
      {n.kind === 'loop' && (
        <LoopControls id={id} node={n} loop={loop} readOnly={readOnly} change={change} edit={edit} />
      )}
      {n.kind === 'agent' && <AgentCardPanel node={n} readOnly={readOnly} />}
      {n.kind === 'planner' && <PlannerPanel node={n} readOnly={readOnly} />}
      {n.kind === 'text' && (
        <div
          className="muted small workflow-target"
          data-testid="workflow-target"
          title={target ? `${str(target.nodeId) ?? ''} / ${str(target.cellId) ?? ''}` : undefined}
        >
          {target ? '写入便签中的一个单元格（右键连线可解除）' : '提供文本；从“写入便签”端口拖到便签上即可写入单元格'}
        </div>
      )}
      {ins.map((port, i) => (
        <div
          key={`in-${port}`}
          className={`workflow-port in${isImagePort(port) ? ' image' : ''}`}
          style={{ top: portY(i) - 11 }}
          data-testid={`workflow-port-${port}`}
          onDragOver={acceptsPicture(isImagePort(port) ? port : undefined)}
          onDrop={dropPicture(isImagePort(port) ? port : undefined)}
        >
          <Handle type="target" id={port} position={Position.Left} style={{ top: 11 }} />
          <span className="port-name">{PORT_TEXT[port] ?? port}</span>
          {list(inputs[port]).map((ref, index) => {
            const label = inputLabel(ref, port);
            if (!label.assetId && typeof obj(ref)?.nodeId === 'string' && obj(ref)?.canvasNodeId === undefined)
              return null; // drawn as a link
            const thumb = label.assetId ? assets.get(label.assetId)?.thumb_path : null;
            return (
              <span key={index} className="port-entry" data-testid="workflow-input">
                {thumb ? (
                  <img src={convertFileSrc(thumb)} alt={assets.get(label.assetId!)?.name ?? label.text} />
                ) : (
                  label.text
                )}
                {!readOnly && (
                  <button
                    className="nodrag"
                    aria-label="移除输入"
                    onClick={() => edit((doc) => withoutInput(doc, id, port, index))}
                  >
                    ×
                  </button>
                )}
              </span>
            );
          })}
        </div>
      ))}
      {outs.map((port, i) => (
        <div key={`out-${port}`} className="workflow-port out" style={{ top: portY(i) - 11 }}>
          <span className="port-name">{PORT_TEXT[port] ?? port}</span>
          <Handle type="source" id={port} position={Position.Right} style={{ top: 11 }} />
        </div>
      ))}
    </div>
  );
});

/** A loop's items (text rows or pictures), the item it starts from, and the cards it runs per item. */
function LoopControls(props: {
  id: string;
  node: WorkflowNode;
  loop: WorkflowCardData['loop'];
  readOnly: boolean;
  change: (fn: (cur: WorkflowNode) => WorkflowNode) => void;
  edit: (change: (doc: WorkflowDoc) => WorkflowDoc) => void;
}) {
  const { id, node: n, readOnly, change, edit } = props;
  const body = props.loop?.body ?? [];
  const candidates = props.loop?.candidates ?? [];
  const start = typeof n.loopStartItem === 'number' ? String(n.loopStartItem) : '';
  return (
    <div className="workflow-loop nodrag" data-testid="workflow-loop">
      <label>
        <span>循环项</span>
        <select
          aria-label="循环项"
          value={loopItemPort(n) === 'text' ? 'rows' : 'images'}
          disabled={readOnly}
          onChange={(e) => change((cur) => withLoopMode(cur, e.target.value === 'rows' ? 'rows' : 'images'))}
        >
          <option value="images">每张图片</option>
          <option value="rows">文本的每一行</option>
        </select>
      </label>
      <label>
        <span>从第几项开始</span>
        <input
          aria-label="从第几项开始"
          type="number"
          min={1}
          max={100}
          step={1}
          placeholder="1"
          // Typed freely; the stored value is a whole number from 1 to 100, or none (the first item).
          key={start}
          defaultValue={start}
          disabled={readOnly}
          onBlur={(e) => change((cur) => withLoopStart(cur, e.target.value))}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
          }}
        />
      </label>
      <div className="workflow-loop-body" data-testid="workflow-loop-body">
        <span>每项运行：</span>
        {body.length === 0 && <span className="muted">还没有卡片，从下面选择或从右侧端口连线</span>}
        {body.map((c) => (
          <span key={c.id} className="port-entry" title={c.id} data-testid="workflow-loop-card">
            {c.name}
            {c.direct && !readOnly && (
              <button aria-label={`移出循环：${c.name}`} onClick={() => edit((doc) => withoutBodyCard(doc, id, c.id))}>
                ×
              </button>
            )}
          </span>
        ))}
      </div>
      {!readOnly && candidates.length > 0 && (
        <select
          aria-label="加入循环"
          value=""
          onChange={(e) => {
            const to = e.target.value;
            if (to) edit((doc) => withBodyCard(doc, id, to));
          }}
        >
          <option value="">加入循环的卡片…</option>
          {candidates.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      )}
    </div>
  );
}
