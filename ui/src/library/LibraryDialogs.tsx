// The questions the library screen asks in a dialog, one at a time.
import { Modal, TextPrompt } from '../common/Modal';
import { reportError } from '../common/notices';
import {
  createCollection,
  createFolder,
  createSmartFolder,
  deleteFolder,
  renameAsset,
  renameFolder,
} from '../ipc/commands';
import type { Asset, DeleteMode, FolderKind, FolderRecord } from '../ipc/types';
import { DeleteDialog } from './DeleteDialog';
import { folderKind } from './folderKind';
import { PresetsDialog } from './PresetsDialog';
import { describeSmartQuery } from './query';
import type { Scope } from './scope';

export type Ask =
  | { kind: 'newFolder' }
  | { kind: 'newCollection' }
  | { kind: 'newSmart'; query: string }
  | { kind: 'renameFolder'; folder: FolderRecord }
  | { kind: 'deleteFolder'; folder: FolderRecord }
  | { kind: 'renameAsset'; asset: Asset }
  | { kind: 'tagSelection' }
  | { kind: 'delete'; assets: Asset[] }
  | { kind: 'presets' };

const KIND_NAME: Record<FolderKind, string> = { folder: '文件夹', smart: '智能文件夹', collection: '收藏集' };

export function LibraryDialog(props: {
  ask: Ask;
  scope: Scope;
  onScope: (s: Scope) => void;
  selectionCount: number;
  onClose: () => void;
  /** After a change made here, whether it worked or not. */
  onChanged: () => void;
  onTagSelection: (text: string) => void;
  onDeleteAssets: (assets: Asset[], mode: DeleteMode) => void;
}) {
  const { ask, scope, onClose } = props;
  // The dialog closes first; a failure is shown as a notice.
  const run = async (change: () => Promise<unknown>, what: string) => {
    onClose();
    try {
      await change();
    } catch (e) {
      reportError(what, e);
    }
    props.onChanged();
  };

  switch (ask.kind) {
    case 'newFolder':
      return (
        <TextPrompt
          title="新建文件夹"
          label="名称"
          onCancel={onClose}
          onSubmit={(name) => run(() => createFolder(name), '新建文件夹失败')}
        />
      );
    case 'newCollection':
      return (
        <TextPrompt
          title="新建收藏集"
          label="名称"
          onCancel={onClose}
          onSubmit={(name) => run(() => createCollection(name), '新建收藏集失败')}
        />
      );
    case 'newSmart':
      return (
        <TextPrompt
          title={`新建智能文件夹（${describeSmartQuery(ask.query)}）`}
          label="名称"
          initial={describeSmartQuery(ask.query)}
          onCancel={onClose}
          onSubmit={(name) => run(() => createSmartFolder(name, ask.query), '新建智能文件夹失败')}
        />
      );
    case 'renameFolder':
      return (
        <TextPrompt
          title={`重命名${KIND_NAME[folderKind(ask.folder)]}`}
          label="新名称"
          initial={ask.folder.name}
          onCancel={onClose}
          onSubmit={(name) =>
            run(async () => {
              await renameFolder(ask.folder.id, name);
              if ('id' in scope && scope.id === ask.folder.id) props.onScope({ ...scope, name });
            }, '重命名失败')
          }
        />
      );
    case 'deleteFolder':
      return (
        <Modal
          title={`删除${KIND_NAME[folderKind(ask.folder)]}`}
          onClose={onClose}
          actions={
            <>
              <button onClick={onClose}>取消</button>
              <button
                className="danger"
                onClick={() =>
                  run(async () => {
                    await deleteFolder(ask.folder.id);
                    if ('id' in scope && scope.id === ask.folder.id) props.onScope({ kind: 'all' });
                  }, '删除失败')
                }
              >
                删除
              </button>
            </>
          }
        >
          <p>确定删除「{ask.folder.name}」？其中的素材不会被删除。</p>
        </Modal>
      );
    case 'renameAsset':
      return (
        <TextPrompt
          title="重命名素材"
          label="新名称"
          initial={ask.asset.name}
          onCancel={onClose}
          onSubmit={(name) => run(() => renameAsset(ask.asset.id, name), '重命名失败')}
        />
      );
    case 'tagSelection':
      return (
        <TextPrompt
          title={`给 ${props.selectionCount} 个素材添加标签`}
          label="标签（逗号分隔）"
          onCancel={onClose}
          onSubmit={props.onTagSelection}
        />
      );
    case 'presets':
      return <PresetsDialog onClose={onClose} />;
    case 'delete':
      return (
        <DeleteDialog
          assets={ask.assets}
          onCancel={onClose}
          onConfirm={(mode) => props.onDeleteAssets(ask.assets, mode)}
        />
      );
  }
}
