// The four kinds of card and the group frame. Every text that comes from a payload, an asset or
// the cloud is drawn as text; pictures come only from paths the back end returned.
import { Handle, NodeResizer, Position, type NodeProps } from '@xyflow/react';
import { memo, useMemo, useState, type MouseEvent } from 'react';
import { convertFileSrc } from '../ipc/client';
import { readAgentPayload, statusText } from '../cards/agentPayload';
import { useCanvas } from '../cards/context';
import type { CardElement, GroupElement } from './model';
import { obj, parsePayload, str } from '../common/payload';
import { NoteBody } from './NoteCard';
import { WorkflowCard } from '../workflow/WorkflowCard';
import { PromptBody } from '../generation/PromptCard';

function usePayload(text: string) {
  return useMemo(() => parsePayload(text), [text]);
}

function Frame(props: { el: NodeProps<CardElement>; className: string; children: React.ReactNode; minW?: number }) {
  const { id, data, selected } = props.el;
  const { actions } = useCanvas();
  const node = data.node;
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    actions.menu(id, { x: e.clientX, y: e.clientY });
  };
  return (
    <div
      className={`card ${props.className}${node.positionLocked ? ' locked' : ''}`}
      data-testid={`card-${node.kind}`}
      data-card-id={id}
      onContextMenu={onMenu}
    >
      <NodeResizer
        isVisible={selected && !node.positionLocked}
        minWidth={props.minW ?? 80}
        minHeight={60}
        onResizeEnd={(_e, p) => actions.resized(id, p)}
      />
      {props.children}
      {node.positionLocked && (
        <span className="card-lock" title="位置已锁定">
          🔒
        </span>
      )}
      <button className="card-menu-button nodrag" aria-label="卡片菜单" onClick={onMenu}>
        ⋯
      </button>
    </div>
  );
}

function Ports() {
  return (
    <>
      <Handle type="target" position={Position.Left} />
      <Handle type="source" position={Position.Right} />
    </>
  );
}

export const AssetCard = memo(function AssetCard(el: NodeProps<CardElement>) {
  const { assets, showNames } = useCanvas();
  const node = el.data.node;
  const payload = usePayload(node.payloadJson);
  const asset = node.assetId ? assets.get(node.assetId) : undefined;
  const name = asset?.name ?? str(obj(payload?.snapshot)?.name) ?? '已删除的素材';
  const thumb = asset?.thumb_path ?? null;
  return (
    <Frame el={el} className="card-asset" minW={60}>
      <Ports />
      {thumb ? (
        <img className="card-picture" src={convertFileSrc(thumb)} alt={name} draggable={false} loading="lazy" />
      ) : (
        <div className="card-picture missing">{asset ? '无缩略图' : '素材不可用'}</div>
      )}
      {showNames && <div className="card-caption">{name}</div>}
      {node.role && node.role !== 'reference' && <span className="card-role">{ROLE_TEXT[node.role]}</span>}
    </Frame>
  );
});

const ROLE_TEXT: Record<string, string> = { reference: '参考', output: '产出', intermediate: '中间', final: '最终' };

export const PromptCard = memo(function PromptCard(el: NodeProps<CardElement>) {
  return (
    <Frame el={el} className="card-prompt">
      <Ports />
      <PromptBody node={el.data.node} />
    </Frame>
  );
});

export const AgentCard = memo(function AgentCard(el: NodeProps<CardElement>) {
  const p = usePayload(el.data.node.payloadJson);
  const a = readAgentPayload(p);
  return (
    <Frame el={el} className="card-agent">
      <Ports />
      <div className="card-head">
        <span className="card-kind">Agent</span>
        <span className={`status status-${a.status ?? 'none'}`} data-testid="agent-status">
          {statusText(a.status)}
        </span>
      </div>
      {a.progress !== null && (
        <div className="progress" aria-label={`进度 ${a.progress}%`}>
          <div className="progress-fill" style={{ width: `${a.progress}%` }} />
        </div>
      )}
      {a.step && (
        <div className="card-step" data-testid="agent-step">
          {a.step}
        </div>
      )}
      <ul className="agent-events" data-testid="agent-events">
        {a.events.map((e) => (
          <li key={e.seq}>{e.summary ?? e.type}</li>
        ))}
      </ul>
      {a.approvals.length > 0 && (
        <div className="agent-asks" data-testid="agent-approvals">
          {a.approvals.map((x) => (
            <div key={x.id}>
              待批准：{x.title ?? x.kind}（{statusText(x.status)}）
            </div>
          ))}
        </div>
      )}
      {a.clarifications.length > 0 && (
        <div className="agent-asks" data-testid="agent-clarifications">
          {a.clarifications.map((x) => (
            <div key={x.id}>
              问题：{x.question ?? ''}（{statusText(x.status)}）
            </div>
          ))}
        </div>
      )}
    </Frame>
  );
});

export const NoteCard = memo(function NoteCard(el: NodeProps<CardElement>) {
  const { generation } = useCanvas();
  return (
    <Frame el={el} className="card-note">
      <Handle type="target" id="cells" position={Position.Left} className="note-cells-port" />
      <NoteBody key={generation} node={el.data.node} selected={el.selected} />
    </Frame>
  );
});

export const GroupFrame = memo(function GroupFrame(el: NodeProps<GroupElement>) {
  const { actions } = useCanvas();
  const g = el.data.group;
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft !== null && draft.trim() && draft.trim() !== g.name) actions.renameGroup(g.id, draft.trim());
    setDraft(null);
  };
  return (
    <div
      className={`group-frame${g.role ? ` group-${g.role}` : ''}`}
      data-testid="group-frame"
      onContextMenu={(e) => {
        e.preventDefault();
        actions.menu(g.id, { x: e.clientX, y: e.clientY });
      }}
    >
      <NodeResizer
        isVisible={el.selected}
        minWidth={80}
        minHeight={60}
        onResizeEnd={(_e, p) => actions.resized(g.id, p)}
      />
      {draft === null ? (
        <div className="group-label" data-testid="group-name" onDoubleClick={() => setDraft(g.name)}>
          {g.name}
          {g.role && <span className="muted"> · {GROUP_ROLE_TEXT[g.role]}</span>}
        </div>
      ) : (
        <input
          className="group-label nodrag"
          aria-label="分组名称"
          autoFocus
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit();
            if (e.key === 'Escape') setDraft(null);
          }}
        />
      )}
    </div>
  );
});

export const GROUP_ROLE_TEXT: Record<string, string> = {
  base: '基础',
  style: '风格',
  composition: '构图',
  candidate: '候选',
  rejected: '淘汰',
};

export const NODE_TYPES = {
  asset: AssetCard,
  prompt: PromptCard,
  agent: AgentCard,
  note: NoteCard,
  frame: GroupFrame,
  workflow: WorkflowCard,
};
