// 本机文件: folders anywhere on the disk, their pictures and videos used in place. The whole
// folder is listed at once and drawn as it scrolls; the menu registers the chosen files as
// outside references first, so that its actions work on assets.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { Modal } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import {
  externalFilesBrowse,
  externalFilesCopy,
  externalFilesIndex,
  externalFilesPreview,
  fileWorkspacePlace,
  fileWorkspaceStatus,
  folderClassificationStart,
  globalClassificationView,
  localFileDelete,
  localFileRename,
  onAssetsChanged,
} from '../ipc/commands';
import type { BrowseReply, FolderEntry, GlobalClassificationView } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { Poller } from '../common/poller';
import { eachInTurn, pointsToReferences, stemOf, type Failure, type Registered } from './fileActions';
import { FileGrid, previewKey } from './FileGrid';
import { FileViewer } from './FileViewer';
import { moveCursor } from './gridKeys';
import { PreviewLoader } from './previewLoader';
import { ColorQueue, narrowByColor } from './colors/colorQueue';
import { ColorFilter, useColorAnswers } from './colors/TileColors';
import { fileColors } from '../ipc/commands';
import { ReferencesPanel } from './ReferencesPanel';
import { RestoreDialog } from './RestoreDialog';
import './files.css';
import { ErrorText } from '../common/ErrorText';

export const GLOBAL_VIEW_POLL_MS = 3000;

interface Menu {
  x: number;
  y: number;
  /** The files the menu acts on (registered once it opened), or the folder it was opened on. */
  files: FolderEntry[];
  folder: string;
  registered: Registered[] | null;
  failed: Failure[];
}

type Dialog =
  | { kind: 'rename'; item: Registered; draft: string; error: string | null; busy: boolean }
  | { kind: 'delete'; items: Registered[]; failed: Failure[] | null; busy: boolean }
  | { kind: 'restore'; root: string }
  | null;

export function FileBrowser(props: {
  projectId?: string | null;
  startPath?: string | null;
  initialTab?: 'files' | 'references';
}) {
  const [tab, setTab] = useState<'files' | 'references'>(props.initialTab ?? 'files');
  const [reply, setReply] = useState<BrowseReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [path, setPath] = useState<string | null>(props.startPath ?? null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [cursor, setCursor] = useState(-1);
  const anchor = useRef(-1);
  const [viewing, setViewing] = useState<number | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [places, setPlaces] = useState<string[]>([]);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [loader] = useState(() => new PreviewLoader((p) => externalFilesPreview({ path: p })));
  const [colors] = useState(() => new ColorQueue((p) => fileColors({ path: p })));
  const [colorFilter, setColorFilter] = useState<string | null>(null);
  const colorAnswers = useColorAnswers(colors);
  const grid = useRef<HTMLDivElement>(null);

  const shownReply = useCallback((r: BrowseReply, keep: boolean) => {
    setReply(r);
    setError(null);
    if (!keep) {
      setSelected(new Set());
      setCursor(-1);
    }
  }, []);
  const load = useCallback(
    (at: string | null, keep = false) =>
      externalFilesBrowse({ path: at, all: true }).then(
        (r) => shownReply(r, keep),
        (e: unknown) => setError(errorText(e)),
      ),
    [shownReply],
  );

  useEffect(() => {
    let live = true;
    externalFilesBrowse({ path, all: true }).then(
      (r) => live && shownReply(r, false),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [path, shownReply]);

  // A change in the library (a rename, a delete, a copy) may change this folder.
  const shownPath = reply?.path ?? null;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    void onAssetsChanged(() => void load(shownPath, true)).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, [load, shownPath]);

  const loadPlaces = useCallback(() => {
    fileWorkspaceStatus().then(
      (s) => setPlaces(s.config.places),
      () => setPlaces([]),
    );
  }, []);
  useEffect(loadPlaces, [loadPlaces]);

  const entries = useMemo(
    () => narrowByColor(reply?.entries ?? [], colorFilter, (e) => colors.known(previewKey(e))),
    // A new colour answer may change what the filter leaves.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [reply, colorFilter, colorAnswers],
  );
  const files = useMemo(() => entries.filter((e) => !e.directory), [entries]);
  // The labels of the files shown, as the library knows them: asked every 3 s while the folder is
  // shown, matched to the tiles by exact path text.
  const [labelView, setLabelView] = useState<GlobalClassificationView | null>(null);
  useEffect(() => {
    if (tab !== 'files' || files.length === 0) return;
    const paths = files.map((f) => f.path);
    const p = new Poller(() => globalClassificationView({ paths }), GLOBAL_VIEW_POLL_MS, setLabelView, {
      sameTextNoRedraw: true,
    });
    p.start();
    return () => p.stop();
  }, [files, tab]);
  const tagsByPath = useMemo(() => {
    const names = new Map((labelView?.labels ?? []).map((l) => [l.id, l.name]));
    const out = new Map<string, string[]>();
    for (const pic of labelView?.pictures ?? []) {
      const list = out.get(pic.path) ?? [];
      for (const t of pic.tags) {
        const n = names.get(t);
        if (n && !list.includes(n)) list.push(n);
      }
      out.set(pic.path, list);
    }
    return out;
  }, [labelView]);
  const shownLabels = (labelView?.labels ?? []).filter((l) => l.count > 0);

  const go = (to: string | null) => {
    if (to === null) return;
    setMenu(null);
    setPath(to);
  };

  const open = (i: number) => {
    const e = entries[i];
    if (!e) return;
    if (e.directory) go(e.path);
    else setViewing(files.indexOf(e));
  };

  const click = (i: number, ev: MouseEvent) => {
    const e = entries[i];
    setCursor(i);
    grid.current?.querySelector<HTMLElement>('.file-grid')?.focus();
    if (ev.shiftKey && anchor.current >= 0) {
      const [a, b] = [Math.min(anchor.current, i), Math.max(anchor.current, i)];
      setSelected(new Set(entries.slice(a, b + 1).map((x) => x.path)));
      return;
    }
    anchor.current = i;
    if (ev.ctrlKey || ev.metaKey) {
      setSelected((s) => {
        const n = new Set(s);
        if (n.has(e.path)) n.delete(e.path);
        else n.add(e.path);
        return n;
      });
    } else setSelected(new Set([e.path]));
  };

  const chosenFiles = (): FolderEntry[] => files.filter((f) => selected.has(f.path));

  /** Opens the menu and registers its files; the actions wait for that. */
  const openMenu = async (x: number, y: number, picked: FolderEntry[], folder: string) => {
    const m: Menu = { x, y, files: picked, folder, registered: picked.length ? null : [], failed: [] };
    setMenu(m);
    if (!picked.length) return;
    const out = await eachInTurn(picked, async (f) => ({ file: f, asset: await externalFilesIndex({ path: f.path }) }));
    setMenu((cur) => (cur === m ? { ...m, registered: out.done, failed: out.failed } : cur));
    const ref = out.failed.find((f) => pointsToReferences(f.message));
    if (ref) setRefusal(ref.message);
  };

  const onMenu = (i: number, ev: MouseEvent) => {
    ev.preventDefault();
    const e = entries[i];
    if (e.directory) {
      void openMenu(ev.clientX, ev.clientY, [], e.path);
      return;
    }
    let picked = chosenFiles();
    if (!selected.has(e.path)) {
      setSelected(new Set([e.path]));
      setCursor(i);
      picked = [e];
    }
    void openMenu(ev.clientX, ev.clientY, picked, reply?.path ?? '');
  };

  const askRename = (item: Registered) =>
    setDialog({ kind: 'rename', item, draft: stemOf(item.file.name), error: null, busy: false });
  const askDelete = (items: Registered[]) => setDialog({ kind: 'delete', items, failed: null, busy: false });

  const onKey = (e: KeyboardEvent, columns: number) => {
    if (e.key === 'Backspace') {
      e.preventDefault();
      go(reply?.parent ?? null);
      return;
    }
    if (e.key === 'Enter') {
      e.preventDefault();
      if (cursor >= 0) open(cursor);
      return;
    }
    if ((e.key === 'F2' || e.key === 'Delete') && cursor >= 0) {
      e.preventDefault();
      const picked = selected.size ? chosenFiles() : entries[cursor]?.directory ? [] : [entries[cursor]];
      if (!picked.length) return;
      void eachInTurn(picked, async (f) => ({ file: f, asset: await externalFilesIndex({ path: f.path }) })).then(
        (out) => {
          if (out.failed.length)
            reportError('无法登记文件', out.failed.map((f) => `${f.name}：${f.message}`).join('；'));
          if (!out.done.length) return;
          if (e.key === 'F2') askRename(out.done[0]);
          else askDelete(out.done);
        },
      );
      return;
    }
    const next = moveCursor(e.key, cursor, entries.length, columns);
    if (next === null) return;
    e.preventDefault();
    setCursor(next);
    anchor.current = next;
    if (entries[next]) setSelected(new Set([entries[next].path]));
  };

  const act = async (what: 'copy' | 'place' | 'classify' | 'restore' | 'rename' | 'delete') => {
    const m = menu;
    if (!m) return;
    setMenu(null);
    const regs = m.registered ?? [];
    try {
      if (what === 'copy') {
        const out = await eachInTurn(
          regs.map((r) => r.file),
          async (f) => externalFilesCopy({ assetId: regs.find((r) => r.file === f)!.asset.id }),
        );
        if (out.done.length) notify(`已复制 ${out.done.length} 个文件到收集箱`);
        if (out.failed.length) reportError('复制失败', out.failed.map((f) => `${f.name}：${f.message}`).join('；'));
      } else if (what === 'place') {
        const cfg = await fileWorkspacePlace({ path: m.folder, added: true });
        setPlaces(cfg.places);
        notify('已加为常用目录');
      } else if (what === 'classify') {
        await folderClassificationStart({ root: m.folder, recursive: false, pendingOnly: true, tagId: null });
        notify('已开始分类此文件夹');
      } else if (what === 'restore') {
        setDialog({ kind: 'restore', root: m.folder });
      } else if (what === 'rename' && regs[0]) {
        askRename(regs[0]);
      } else if (what === 'delete' && regs.length) {
        askDelete(regs);
      }
    } catch (e) {
      reportError('操作失败', e);
    }
  };

  const rename = async () => {
    if (dialog?.kind !== 'rename') return;
    const d = dialog;
    setDialog({ ...d, busy: true, error: null });
    try {
      await localFileRename({ assetId: d.item.asset.id, path: d.item.file.path, name: d.draft.trim() });
      setDialog(null);
      await load(reply?.path ?? null, true);
    } catch (e) {
      // The typed name stays for another try.
      setDialog({ ...d, busy: false, error: errorText(e) });
    }
  };

  const remove = async () => {
    if (dialog?.kind !== 'delete') return;
    const d = dialog;
    setDialog({ ...d, busy: true });
    const out = await eachInTurn(
      d.items.map((i) => i.file),
      (f) => localFileDelete({ assetId: d.items.find((i) => i.file === f)!.asset.id, path: f.path }),
    );
    if (out.failed.length) setDialog({ ...d, busy: false, failed: out.failed });
    else setDialog(null);
    await load(reply?.path ?? null);
  };

  const single = menu?.files.length === 1;
  const ready = menu?.registered != null && menu.registered.length > 0;

  return (
    <div className="files" data-testid="file-browser" ref={grid}>
      <div className="files-bar">
        {props.projectId && (
          <div className="segmented">
            <button className={tab === 'files' ? 'active' : ''} onClick={() => setTab('files')}>
              文件
            </button>
            <button
              className={tab === 'references' ? 'active' : ''}
              onClick={() => setTab('references')}
              data-testid="references-tab"
            >
              外部引用
            </button>
          </div>
        )}
        {tab === 'files' && (
          <>
            <button
              onClick={() => go(reply?.parent ?? null)}
              disabled={!reply?.parent}
              data-testid="files-up"
              title="上一级（Backspace）"
            >
              ↑ 上一级
            </button>
            <span className="files-path" data-testid="files-path" title={reply?.path}>
              {reply?.path ?? '…'}
            </span>
            <span className="muted small">{reply ? `${reply.total} 项` : ''}</span>
            <button onClick={() => void load(reply?.path ?? path)}>刷新</button>
            <button
              disabled={!reply}
              data-testid="files-add-place"
              onClick={() =>
                reply &&
                fileWorkspacePlace({ path: reply.path, added: true }).then(
                  (cfg) => {
                    setPlaces(cfg.places);
                    notify('已加为常用目录');
                  },
                  (e) => reportError('加为常用目录失败', e),
                )
              }
            >
              加为常用目录
            </button>
          </>
        )}
      </div>
      {tab === 'files' && places.length > 0 && (
        <div className="files-places" data-testid="files-places">
          <span className="muted small">常用目录</span>
          {places.map((p) => (
            <button key={p} className="chip" onClick={() => go(p)} title={p}>
              {p.split(/[\\/]/).filter(Boolean).pop() ?? p}
            </button>
          ))}
        </div>
      )}
      {refusal && (
        <div className="error-box" data-testid="files-refusal">
          {refusal}
          {props.projectId && (
            <button
              onClick={() => {
                setTab('references');
                setRefusal(null);
              }}
            >
              打开外部引用
            </button>
          )}
          <button className="icon-button" aria-label="关闭" onClick={() => setRefusal(null)}>
            ×
          </button>
        </div>
      )}
      {tab === 'references' && props.projectId ? (
        <ReferencesPanel projectId={props.projectId} />
      ) : error ? (
        <div className="error-box" data-testid="files-error">
          <ErrorText text={error} />
        </div>
      ) : (
        <div
          className="files-body"
          onContextMenu={(e) => {
            if (e.target === e.currentTarget || (e.target as HTMLElement).classList.contains('file-grid')) {
              e.preventDefault();
              if (reply) void openMenu(e.clientX, e.clientY, [], reply.path);
            }
          }}
        >
          {shownLabels.length > 0 && (
            <div className="files-labels" data-testid="files-labels">
              {shownLabels.map((l) => (
                <span key={l.id} className="chip">
                  {l.name} {l.count}
                </span>
              ))}
            </div>
          )}
          <ColorFilter value={colorFilter} onChange={setColorFilter} />
          {reply && entries.length === 0 && <p className="muted files-empty">此文件夹中没有图片、视频或子文件夹。</p>}
          <FileGrid
            entries={entries}
            loader={loader}
            colors={colors}
            tags={tagsByPath}
            selected={selected}
            cursor={cursor}
            onCursor={setCursor}
            onClick={click}
            onOpen={open}
            onMenu={onMenu}
            onKey={onKey}
          />
        </div>
      )}
      {menu && (
        <>
          <div className="menu-backdrop" onMouseDown={() => setMenu(null)} onContextMenu={(e) => e.preventDefault()} />
          <div className="context-menu" style={{ left: menu.x, top: menu.y }} role="menu" data-testid="file-menu">
            {menu.files.length > 0 && (
              <>
                {menu.registered === null && <div className="menu-note muted">正在登记文件…</div>}
                {menu.failed.map((f) => (
                  <div key={f.name} className="menu-note error-text">
                    {f.name}：{f.message}
                  </div>
                ))}
                <button role="menuitem" disabled={!ready} onClick={() => void act('copy')}>
                  复制到收集箱
                </button>
                <button role="menuitem" disabled={!ready || !single} onClick={() => void act('rename')}>
                  重命名…
                </button>
                <button role="menuitem" disabled={!ready} onClick={() => void act('delete')}>
                  删除…
                </button>
                <hr />
              </>
            )}
            <button role="menuitem" onClick={() => void act('place')}>
              加为常用目录
            </button>
            <button role="menuitem" onClick={() => void act('classify')}>
              分类此文件夹
            </button>
            <button role="menuitem" onClick={() => void act('restore')}>
              从随图资料恢复…
            </button>
          </div>
        </>
      )}
      {viewing !== null && files[viewing] && (
        <FileViewer
          file={files[viewing]}
          onStep={(d) => setViewing((v) => (v === null ? v : Math.min(files.length - 1, Math.max(0, v + d))))}
          onClose={() => setViewing(null)}
        />
      )}
      {dialog?.kind === 'rename' && (
        <Modal
          title="重命名文件"
          testId="rename-dialog"
          onClose={() => setDialog(null)}
          actions={
            <>
              <button onClick={() => setDialog(null)}>取消</button>
              <button className="primary" disabled={dialog.busy} onClick={() => void rename()}>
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
                  void rename();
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
      )}
      {dialog?.kind === 'delete' && (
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
                  onClick={() => void remove()}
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
      )}
      {dialog?.kind === 'restore' && (
        <RestoreDialog initialRoot={dialog.root} onClose={() => setDialog(null)} onOpenFolder={go} />
      )}
    </div>
  );
}
