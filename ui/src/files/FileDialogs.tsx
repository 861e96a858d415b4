// The file browser's rename and delete dialogs, over files already registered as assets.
import { ErrorText } from '../common/ErrorText';
import { Modal } from '../common/Modal';
import type { Dialog } from './useFileActions';

type Of<K> = Extract<NonNullable<Dialog>, { kind: K }>;

export function RenameFileDialog(props: { dialog: Of<'rename'>; setDialog: (d: Dialog) => void; rename: () => void }) {
  const { dialog, setDialog } = props;
  return (
    <Modal
      title="重命名文件"
      testId="rename-dialog"
      onClose={() => setDialog(null)}
      actions={
        <>
          <button onClick={() => setDialog(null)}>取消</button>
          <button className="primary" disabled={dialog.busy} onClick={() => props.rename()}>
            重命名
          </button>
        </>
      }
    >
      <label className="field">
        <span>新名称（不含扩展名）</span>
        <input
          autoFocus
          value={dialog.draft}
          onChange={(e) => setDialog({ ...dialog, draft: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              props.rename();
            }
          }}
        />
      </label>
      {dialog.error && (
        <div className="error-box" data-testid="rename-error">
          <ErrorText text={dialog.error} />
        </div>
      )}
    </Modal>
  );
}

export function DeleteFilesDialog(props: { dialog: Of<'delete'>; setDialog: (d: Dialog) => void; remove: () => void }) {
  const { dialog, setDialog } = props;
  return (
    <Modal
      title="删除文件"
      testId="delete-files-dialog"
      onClose={() => setDialog(null)}
      actions={
        dialog.failed ? (
          <button onClick={() => setDialog(null)}>关闭</button>
        ) : (
          <>
            <button onClick={() => setDialog(null)}>取消</button>
            <button
              className="danger"
              disabled={dialog.busy}
              onClick={() => props.remove()}
              data-testid="delete-files-confirm"
            >
              删除 {dialog.items.length} 个文件
            </button>
          </>
        )
      }
    >
      {dialog.failed ? (
        <>
          <p>以下文件未能删除：</p>
          <ul data-testid="delete-failures">
            {dialog.failed.map((f) => (
              <li key={f.name}>
                {f.name}：{f.message}
              </li>
            ))}
          </ul>
        </>
      ) : (
        <>
          <p>将从磁盘上删除这些文件及其记录，无法撤销：</p>
          <ul className="files-list">
            {dialog.items.slice(0, 8).map((i) => (
              <li key={i.file.path}>{i.file.name}</li>
            ))}
            {dialog.items.length > 8 && <li className="muted">等 {dialog.items.length} 个文件</li>}
          </ul>
        </>
      )}
    </Modal>
  );
}
