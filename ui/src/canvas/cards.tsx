// The four kinds of card and the group frame. Every text that comes from a payload, an asset or
// the cloud is drawn as text; pictures come only from paths the back end returned. Zoomed out, a
// card draws less (see `detailAt`): a board of thousands of cards stays smooth to zoom.
import { Handle, NodeResizer, Position, useViewportStore, type NodeProps } from '@xyflow/react';
import { memo, useMemo, useState, type MouseEvent } from 'react';
import { convertFileSrc } from '../ipc/client';
import { readAgentPayload, statusText } from '../cards/agentPayload';
import { useCanvas } from '../cards/context';
import type { CardElement, GroupElement } from './model';
import { obj, parsePayload, str } from '../common/payload';
import { NoteBody } from './NoteCard';
import { WorkflowCard } from '../workflow/WorkflowCard';
import { PromptBody } from '../generation/PromptCard';
import { CapturedLabels } from '../sourceBrowser/CapturedLabels';

function usePayload(text: string) {
  return useMemo(() => parsePayload(text), [text]);
}

/**
 * How much a card draws at a zoom: everything down to the zoom-out button's sixth step, where a
 * turn's status can still be made out from a board watched while it runs; below that no text,
 * buttons or resizer (a picture card keeps its thumbnail); below a fifth, a plain box. Laying out
 * unreadable text for hundreds of cards at once is what made zooming a big board stutter.
 */
export type Detail = 'full' | 'light' | 'box';
export const LIGHT_BELOW_ZOOM = 0.3;
export const BOX_BELOW_ZOOM = 0.2;
export const detailAt = (zoom: number): Detail =>
  zoom >= LIGHT_BELOW_ZOOM ? 'full' : zoom >= BOX_BELOW_ZOOM ? 'light' : 'box';

/**
 * The card's level at the current zoom; a card draws again only when the level changes. A selected
 * card draws in full at any zoom: it may be in the middle of an edit.
 */
function useDetail(selected: boolean): Detail {
  const detail = useViewportStore((s) => detailAt(s.transform[2]));
  return selected ? 'full' : detail;
}

function Frame(props: {
  el: NodeProps<CardElement>;
  className: string;
  detail: Detail;
  children: React.ReactNode;
  minW?: number;
}) {
  const { id, data, selected } = props.el;
  const { actions } = useCanvas();
  const node = data.node;
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    actions.menu(id, { x: e.clientX, y: e.clientY });
  };
  const full = props.detail === 'full';
  // One tree at every level, so that what all levels draw (ports, picture) stays mounted when the
  // zoom crosses a level: only what a level adds or drops is made or taken away.
  return (
    <div
      className={`card ${props.className}${node.positionLocked ? ' locked' : ''}${full ? '' : ` card-${props.detail}`}`}
      data-testid={`card-${node.kind}`}
      data-card-id={id}
      data-detail={full ? undefined : props.detail}
      onContextMenu={onMenu}
    >
      {full && (
        <NodeResizer
          isVisible={selected && !node.positionLocked}
          minWidth={props.minW ?? 80}
          minHeight={60}
          onResizeEnd={(_e, p) => actions.resized(id, p)}
        />
      )}
      {props.children}
      {full && node.positionLocked && (
        <span className="card-lock" title="位置已锁定" data-testid="card-lock">
          {/* Drawn, not a character: the bundled fonts have no lock glyph. */}
          <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
            <rect x="3" y="7" width="10" height="8" rx="1.5" fill="currentColor" />
            <path d="M5 7V5a3 3 0 0 1 6 0v2" fill="none" stroke="currentColor" strokeWidth="1.6" />
          </svg>
        </span>
      )}
      {full && (
        <button className="card-menu-button nodrag" aria-label="卡片菜单" onClick={onMenu}>
          ⋯
        </button>
      )}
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
  const { assets, showNames, missingFiles } = useCanvas();
  const detail = useDetail(el.selected);
  const node = el.data.node;
  const payload = usePayload(node.payloadJson);
  const asset = node.assetId ? assets.get(node.assetId) : undefined;
  // The thumbnail may outlive the file: the card says the original is gone.
  const fileGone = !!node.assetId && !!missingFiles?.has(node.assetId);
  const name = asset?.name ?? str(obj(payload?.snapshot)?.name) ?? '已删除的素材';
  const thumb = asset?.thumb_path ?? null;
  // The whole picture at its own proportions fills the card; the caption lies over its foot.
  return (
    <Frame el={el} className={fileGone ? 'card-asset file-gone' : 'card-asset'} detail={detail} minW={60}>
      <Ports />
      {fileGone && detail !== 'box' && (
        <span className="card-file-gone" data-testid="card-file-gone" title="原文件已被移动或删除，这里只剩缩略图">
          原文件缺失
        </span>
      )}
      {detail !== 'box' && (
        <div className="card-picture-box">
          {thumb ? (
            <img className="card-picture" src={convertFileSrc(thumb)} alt={name} draggable={false} loading="lazy" />
          ) : (
            detail === 'full' && <div className="card-picture missing">{asset ? '无缩略图' : '素材不可用'}</div>
          )}
        </div>
      )}
      {detail === 'full' && showNames && <div className="card-caption">{name}</div>}
      {detail === 'full' && node.assetId && <CapturedLabels assetId={node.assetId} />}
      {detail === 'full' && node.role && node.role !== 'reference' && (
        <span className="card-role">{ROLE_TEXT[node.role]}</span>
      )}
    </Frame>
  );
});

const ROLE_TEXT: Record<string, string> = { reference: '参考', output: '产出', intermediate: '中间', final: '最终' };

export const PromptCard = memo(function PromptCard(el: NodeProps<CardElement>) {
  const detail = useDetail(el.selected);
  return (
    <Frame el={el} className="card-prompt" detail={detail}>
      <Ports />
      {detail === 'full' && <PromptBody node={el.data.node} />}
    </Frame>
  );
});

export const AgentCard = memo(function AgentCard(el: NodeProps<CardElement>) {
  const detail = useDetail(el.selected);
  return (
    <Frame el={el} className="card-agent" detail={detail}>
      <Ports />
      {detail === 'full' && <AgentBody payloadJson={el.data.node.payloadJson} />}
    </Frame>
  );
});

function AgentBody({ payloadJson }: { payloadJson: string }) {
  const p = usePayload(payloadJson);
  const a = readAgentPayload(p);
  return (
    <>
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
    </>
  );
}

export const NoteCard = memo(function NoteCard(el: NodeProps<CardElement>) {
  const { generation } = useCanvas();
  const detail = useDetail(el.selected);
  return (
    <Frame el={el} className="card-note" detail={detail}>
      <Handle type="target" id="cells" position={Position.Left} className="note-cells-port" />
      {detail === 'full' && <NoteBody key={generation} node={el.data.node} selected={el.selected} />}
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
