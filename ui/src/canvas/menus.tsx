// Small floating pieces of the canvas: the card menu, the link-kind picker, the group dialog and
// the bar that holds a refused save.
import { useState } from 'react';
import { Modal } from '../common/Modal';
import type { Asset, CanvasEdgeKind, CanvasGroupRole, DeleteMode } from '../ipc/types';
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

/** Names a new group, or changes the name and role of one that exists (`editing`). */
export function GroupDialog(props: {
  editing?: { name: string; role: CanvasGroupRole | null };
  onSubmit: (name: string, role: CanvasGroupRole | null) => void;
  onCancel: () => void;
}) {
  const [name, setName] = useState(props.editing?.name ?? '新分组');
  const [role, setRole] = useState<CanvasGroupRole | ''>(props.editing?.role ?? '');
  return (
    <Modal
      title={props.editing ? '分组名称和作用' : '编组'}
      onClose={props.onCancel}
      testId="group-dialog"
      actions={
        <>
          <button onClick={props.onCancel}>取消</button>
          <button className="primary" disabled={!name.trim()} onClick={() => props.onSubmit(name.trim(), role || null)}>
            {props.editing ? '保存' : '编组'}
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
        <select aria-label="分组作用" value={role} onChange={(e) => setRole(e.target.value as CanvasGroupRole | '')}>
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

/** How far a picture leaves: this project only, the library with its file put back, or deleted. */
export function RemoveAssetDialog(props: {
  asset: Asset;
  onConfirm: (mode: DeleteMode) => void;
  onCancel: () => void;
}) {
  const [mode, setMode] = useState<DeleteMode>('keep');
  const choices: [DeleteMode, string, boolean][] = [
    ['keep', '只从这个项目移出，留在素材库', true],
    ['move_out', '移出素材库，把文件放回导入前的位置', props.asset.origin_path !== null],
    ['delete', '删除图片及其在素材库中的文件', true],
  ];
  return (
    <Modal
      title="从项目移除图片"
      onClose={props.onCancel}
      testId="remove-asset-dialog"
      actions={
        <>
          <button onClick={props.onCancel}>取消</button>
          <button className="danger" onClick={() => props.onConfirm(mode)}>
            移除
          </button>
        </>
      }
    >
      <p>「{props.asset.name}」</p>
      {choices.map(([m, text, enabled]) => (
        <label key={m} className="radio">
          <input type="radio" checked={mode === m} disabled={!enabled} onChange={() => setMode(m)} />
          {text}
        </label>
      ))}
    </Modal>
  );
}
