// What the file browser's menu and keys do to files: each file is registered as an outside
// reference first (the menu waits for that), then copied, renamed or deleted as an asset; a
// folder can be made a place, classified or restored from its side records.
import { useState } from 'react';
import { notify, reportError } from '../common/notices';
import {
  externalFilesCopy,
  externalFilesIndex,
  fileWorkspacePlace,
  folderClassificationStart,
  localFileDelete,
  localFileRename,
} from '../ipc/commands';
import type { FolderEntry } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { eachInTurn, pointsToReferences, stemOf, type Failure, type Registered } from './fileActions';

export interface Menu {
  x: number;
  y: number;
  /** The files the menu acts on (registered once it opened), or the folder it was opened on. */
  files: FolderEntry[];
  folder: string;
  registered: Registered[] | null;
  failed: Failure[];
}

export type Dialog =
  | { kind: 'rename'; item: Registered; draft: string; error: string | null; busy: boolean }
  | { kind: 'delete'; items: Registered[]; failed: Failure[] | null; busy: boolean }
  | { kind: 'restore'; root: string }
  | null;

export type MenuAction = 'copy' | 'place' | 'classify' | 'restore' | 'rename' | 'delete';

const register = (files: FolderEntry[]) =>
  eachInTurn(files, async (f) => ({ file: f, asset: await externalFilesIndex({ path: f.path }) }));

export function useFileActions(opts: {
  /** Reads the folder shown again; `keep` keeps the selection. */
  reload: (keep?: boolean) => Promise<void>;
  setPlaces: (places: string[]) => void;
  setRefusal: (text: string) => void;
}) {
  const { reload, setPlaces, setRefusal } = opts;
  const [menu, setMenu] = useState<Menu | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);

  /** Opens the menu and registers its files; the actions wait for that. */
  const openMenu = async (x: number, y: number, picked: FolderEntry[], folder: string) => {
    const m: Menu = { x, y, files: picked, folder, registered: picked.length ? null : [], failed: [] };
    setMenu(m);
    if (!picked.length) return;
    const out = await register(picked);
    setMenu((cur) => (cur === m ? { ...m, registered: out.done, failed: out.failed } : cur));
    const ref = out.failed.find((f) => pointsToReferences(f.message));
    if (ref) setRefusal(ref.message);
  };

  const askRename = (item: Registered) =>
    setDialog({ kind: 'rename', item, draft: stemOf(item.file.name), error: null, busy: false });
  const askDelete = (items: Registered[]) => setDialog({ kind: 'delete', items, failed: null, busy: false });

  /** F2 renames the file under the cursor, Delete deletes the chosen ones, once registered. */
  const onFileKey = (key: 'F2' | 'Delete', picked: FolderEntry[]) => {
    void register(picked).then((out) => {
      if (out.failed.length) reportError('无法登记文件', out.failed.map((f) => `${f.name}：${f.message}`).join('；'));
      if (!out.done.length) return;
      if (key === 'F2') askRename(out.done[0]);
      else askDelete(out.done);
    });
  };

  const act = async (what: MenuAction) => {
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
      await reload(true);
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
    await reload();
  };

  return { menu, setMenu, dialog, setDialog, openMenu, onFileKey, act, rename, remove };
}
