import { useState } from 'react';
import { Modal } from '../common/Modal';
import type { Asset, DeleteMode } from '../ipc/types';

/**
 * Asks how to remove the chosen assets: delete them, or give files back to where they came from.
 * A file is never one keystroke from being lost: the choice that keeps it is the default where
 * there is one, and the keyboard starts on cancel.
 */
export function DeleteDialog(props: { assets: Asset[]; onConfirm: (mode: DeleteMode) => void; onCancel: () => void }) {
  const anyOrigin = props.assets.some((a) => a.origin_path);
  const [mode, setMode] = useState<DeleteMode>(anyOrigin ? 'move_out' : 'delete');
  const one = props.assets.length === 1;
  return (
    <Modal
      title={one ? '删除素材' : `删除 ${props.assets.length} 个素材`}
      onClose={props.onCancel}
      testId="delete-dialog"
      actions={
        <>
          <button data-testid="cancel-delete" autoFocus onClick={props.onCancel}>
            取消
          </button>
          <button className="danger" data-testid="confirm-delete" onClick={() => props.onConfirm(mode)}>
            {mode === 'move_out' ? '移出' : '删除'}
          </button>
        </>
      }
    >
      <p>{one ? `「${props.assets[0].name}」将从素材库移除。` : '所选素材将从素材库移除。'}</p>
      <label className="radio">
        <input type="radio" checked={mode === 'delete'} onChange={() => setMode('delete')} />
        删除素材及其在素材库中的文件
      </label>
      <label className="radio">
        <input type="radio" checked={mode === 'move_out'} disabled={!anyOrigin} onChange={() => setMode('move_out')} />
        移出素材库，把文件放回导入前的位置
      </label>
    </Modal>
  );
}
