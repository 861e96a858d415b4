// The canvas's toolbar: back to the projects, new cards, grouping, canvas or timeline, and the
// side panel's tabs.
import type { ReactNode } from 'react';
import type { CanvasViewMode, TimelineScope } from '../ipc/types';
import type { NoteType } from './notes';

export type SidePanel = 'threads' | 'hidden' | 'workflow' | 'files' | null;

const NOTE_TYPE_TEXT: Record<NoteType, string> = { text: '文本卡', images: '图片卡', section: '分区', bubble: '气泡' };

export function CanvasToolbar(props: {
  name: string;
  provisional: boolean;
  onClose: () => void;
  onAddNote: (type: NoteType) => void;
  onAddPrompt: () => void;
  onAddWorkflowCard: () => void;
  /** False while there is no workflow document yet (a quick canvas). */
  workflowAvailable: boolean;
  workflowReadOnly: boolean;
  onMakeGroup: () => void;
  mode: CanvasViewMode;
  scope: TimelineScope;
  onView: (mode: CanvasViewMode, scope?: TimelineScope) => void;
  panel: SidePanel;
  onPanel: (panel: SidePanel) => void;
  hiddenCount: number;
  /** 视频复刻 of this project; absent on a quick canvas. */
  onReplicate?: () => void;
  /** Buttons of other tools (templates), after the card buttons. */
  tools?: ReactNode;
}) {
  const { panel, onPanel } = props;
  return (
    <div className="toolbar canvas-toolbar">
      <button onClick={props.onClose} data-testid="canvas-back">
        ← 项目
      </button>
      <span className="canvas-title" data-testid="canvas-title">
        {props.name}
      </span>
      {props.provisional && <span className="muted small">（快速画布，第一次改动后保存为项目）</span>}
      <div className="toolbar-spacer" />
      {(['text', 'images', 'section', 'bubble'] as NoteType[]).map((t) => (
        <button key={t} onClick={() => props.onAddNote(t)} data-testid={`add-note-${t}`}>
          + {NOTE_TYPE_TEXT[t]}
        </button>
      ))}
      <button onClick={props.onAddPrompt} data-testid="add-prompt">
        + 提示词卡
      </button>
      <button
        onClick={props.onAddWorkflowCard}
        disabled={!props.workflowAvailable || props.workflowReadOnly}
        title={props.workflowAvailable ? undefined : '快速画布保存为项目后才能编辑工作流'}
        data-testid="workflow-add"
      >
        + 工作流卡片
      </button>
      {props.onReplicate && (
        <button onClick={props.onReplicate} data-testid="open-replication">
          视频复刻
        </button>
      )}
      <button onClick={props.onMakeGroup} data-testid="make-group">
        编组
      </button>
      {props.tools}
      <select
        aria-label="视图"
        value={props.mode === 'canvas' ? 'canvas' : `timeline-${props.scope}`}
        onChange={(e) => {
          const v = e.target.value;
          if (v === 'canvas') props.onView('canvas');
          else props.onView('timeline', v === 'timeline-all' ? 'all' : 'focused');
        }}
        data-testid="view-mode"
      >
        <option value="canvas">画布</option>
        <option value="timeline-focused">时间线（当前线程）</option>
        <option value="timeline-all">时间线（全部卡片）</option>
      </select>
      <button
        className={panel === 'threads' ? 'tab active' : 'tab'}
        onClick={() => onPanel(panel === 'threads' ? null : 'threads')}
      >
        线程
      </button>
      <button
        className={panel === 'hidden' ? 'tab active' : 'tab'}
        onClick={() => onPanel(panel === 'hidden' ? null : 'hidden')}
        data-testid="hidden-toggle"
      >
        已隐藏 {props.hiddenCount > 0 ? props.hiddenCount : ''}
      </button>
      <button
        className={panel === 'workflow' ? 'tab active' : 'tab'}
        onClick={() => onPanel(panel === 'workflow' ? null : 'workflow')}
        data-testid="workflow-toggle"
      >
        工作流
      </button>
      <button
        className={panel === 'files' ? 'tab active' : 'tab'}
        onClick={() => onPanel(panel === 'files' ? null : 'files')}
        data-testid="files-toggle"
      >
        本机文件
      </button>
    </div>
  );
}
