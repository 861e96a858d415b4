// Small floating pieces of the canvas: the card menu, the link-kind picker, the group dialog and
// the bar that holds a refused save.
import { useState } from 'react';
import { Modal } from '../common/Modal';
import type { CanvasEdgeKind, CanvasGroupRole } from '../ipc/types';
import { GROUP_ROLE_TEXT } from './cards';
import { EDGE_KIND_TEXT } from './linkRules';

export interface MenuItem {
  label: string;
  run: () => void;
  danger?: boolean;
}

export function FloatingMenu(props: {
  at: { x: number; y: number };
  items: MenuItem[];
  onClose: () => void;
  testId: string;
}) {
  return (
    <div className="menu-backdrop" onMouseDown={props.onClose} onContextMenu={(e) => e.preventDefault()}>
      <ul
        className="floating-menu"
        role="menu"
        data-testid={props.testId}
        style={{ left: props.at.x, top: props.at.y }}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {props.items.map((it) => (
          <li key={it.label}>
            <button
              role="menuitem"
              className={it.danger ? 'danger-text' : ''}
              onClick={() => {
                props.onClose();
                it.run();
              }}
            >
              {it.label}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function linkMenuItems(kinds: CanvasEdgeKind[], pick: (k: CanvasEdgeKind) => void): MenuItem[] {
  return kinds.map((k) => ({ label: `${EDGE_KIND_TEXT[k]}连线`, run: () => pick(k) }));
}

const ROLES: CanvasGroupRole[] = ['base', 'style', 'composition', 'candidate', 'rejected'];

export function GroupDialog(props: {
  onSubmit: (name: string, role: CanvasGroupRole | null) => void;
  onCancel: () => void;
}) {
  const [name, setName] = useState('新分组');
  const [role, setRole] = useState<CanvasGroupRole | ''>('');
  return (
    <Modal
      title="编组"
      onClose={props.onCancel}
      testId="group-dialog"
      actions={
        <>
          <button onClick={props.onCancel}>取消</button>
          <button className="primary" disabled={!name.trim()} onClick={() => props.onSubmit(name.trim(), role || null)}>
            编组
          </button>
        </>
      }
    >
      <label className="field">
        <span>名称</span>
        <input autoFocus value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field">
        <span>作用</span>
        <select value={role} onChange={(e) => setRole(e.target.value as CanvasGroupRole | '')}>
          <option value="">不指定</option>
          {ROLES.map((r) => (
            <option key={r} value={r}>
              {GROUP_ROLE_TEXT[r]}
            </option>
          ))}
        </select>
      </label>
    </Modal>
  );
}

export interface RefusedSave {
  what: string;
  text: string;
  retry: () => void;
}

/** A save the back end refused: the edit stays on the canvas until the user retries or reloads. */
export function SaveErrorBar(props: { refused: RefusedSave; onReload: () => void; onDismiss: () => void }) {
  return (
    <div className="save-error" role="alert" data-testid="save-error">
      <span>
        {props.refused.what}：{props.refused.text}
      </span>
      <button onClick={props.refused.retry}>重试</button>
      <button onClick={props.onReload}>重新载入</button>
      <button className="icon-button" aria-label="关闭" onClick={props.onDismiss}>
        ×
      </button>
    </div>
  );
}
