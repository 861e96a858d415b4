// The file browser's context menu: the actions on the files it opened on (once they are
// registered) and on their folder.
import type { Menu, MenuAction } from './useFileActions';

export function FileMenu(props: { menu: Menu; onClose: () => void; act: (what: MenuAction) => void }) {
  const { menu, act } = props;
  const single = menu.files.length === 1;
  const ready = menu.registered != null && menu.registered.length > 0;
  return (
    <>
      <div className="menu-backdrop" onMouseDown={props.onClose} onContextMenu={(e) => e.preventDefault()} />
      <div className="context-menu" style={{ left: menu.x, top: menu.y }} role="menu" data-testid="file-menu">
        {menu.files.length > 0 && (
          <>
            {menu.registered === null && <div className="menu-note muted">正在登记文件…</div>}
            {menu.failed.map((f) => (
              <div key={f.name} className="menu-note error-text">
                {f.name}：{f.message}
              </div>
            ))}
            <button role="menuitem" disabled={!ready} onClick={() => act('copy')}>
              复制到收集箱
            </button>
            <button role="menuitem" disabled={!ready || !single} onClick={() => act('rename')}>
              重命名…
            </button>
            <button role="menuitem" disabled={!ready} onClick={() => act('delete')}>
              删除…
            </button>
            <hr />
          </>
        )}
        <button role="menuitem" onClick={() => act('place')}>
          加为常用目录
        </button>
        <button role="menuitem" onClick={() => act('classify')}>
          分类此文件夹
        </button>
        <button role="menuitem" onClick={() => act('restore')}>
          从随图资料恢复…
        </button>
      </div>
    </>
  );
}
