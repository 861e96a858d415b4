// 项目素材总览: the library view grouped by project membership, one section per listed project,
// then the pictures in no project. The view is unpaged, so it is grouped in slices that leave the
// page free to draw between them, and laid out as rows for a windowed list.
import type { Asset, LibraryView, LibraryViewFilter } from '../../ipc/types';

export interface Section {
  key: string;
  title: string;
  assets: Asset[];
}

export const NO_PROJECT = '未加入项目';

export const EMPTY_FILTER: LibraryViewFilter = {
  search: null,
  smart: null,
  folderId: null,
  collectionId: null,
  color: null,
};

/**
 * The one source of pictures the back end takes from a filter, in its order: a search that is
 * not empty, a smart query, a collection, a colour (within the folder), else the folder (or all).
 */
export function sourceOf(f: LibraryViewFilter): { field: keyof LibraryViewFilter | null; text: string } {
  if (f.search !== null && f.search !== '') return { field: 'search', text: '按搜索' };
  if (f.smart !== null) return { field: 'smart', text: '按智能查询' };
  if (f.collectionId !== null) return { field: 'collectionId', text: '按收藏集' };
  if (f.color !== null) return { field: 'color', text: f.folderId !== null ? '按颜色（限文件夹）' : '按颜色' };
  if (f.folderId !== null) return { field: 'folderId', text: '按文件夹' };
  return { field: null, text: '全部素材' };
}

/** Fields that are set but not used, since an earlier one applies. */
export function ignoredFields(f: LibraryViewFilter): (keyof LibraryViewFilter)[] {
  const used = sourceOf(f).field;
  const order: (keyof LibraryViewFilter)[] = ['search', 'smart', 'collectionId', 'color', 'folderId'];
  return order.filter((k) => {
    if (k === used || f[k] === null || (k === 'search' && f.search === '')) return false;
    if (used === 'color' && k === 'folderId') return false;
    // A search keeps to generated or not-generated pictures by these two smart forms.
    if (used === 'search' && k === 'smart' && (f.smart === 'source:generated' || f.smart === 'source:!generated'))
      return false;
    return true;
  });
}

const pause = () => new Promise<void>((r) => setTimeout(r, 0));

/**
 * Groups the view's pictures by project, in the listed projects' order, each section keeping the
 * view's order; pictures of no listed project go to 未加入项目. Works `slice` pictures at a time
 * and stops (null) once `stale` says a newer view has come.
 */
export async function groupByProject(
  view: LibraryView,
  projects: readonly { id: string; name: string }[],
  stale: () => boolean = () => false,
  slice = 5000,
): Promise<Section[] | null> {
  const listed = new Set(projects.map((p) => p.id));
  const byAsset = new Map<string, string[]>();
  const ms = view.memberships;
  for (let i = 0; i < ms.length; i++) {
    const m = ms[i];
    if (listed.has(m.projectId)) {
      const at = byAsset.get(m.assetId);
      if (at) at.push(m.projectId);
      else byAsset.set(m.assetId, [m.projectId]);
    }
    if (i % slice === slice - 1) {
      await pause();
      if (stale()) return null;
    }
  }
  const sections = new Map(projects.map((p) => [p.id, [] as Asset[]]));
  const none: Asset[] = [];
  const as = view.assets;
  for (let i = 0; i < as.length; i++) {
    const a = as[i];
    const ps = byAsset.get(a.id);
    if (!ps) none.push(a);
    // A picture in two projects is shown in both.
    else for (const p of new Set(ps)) sections.get(p)!.push(a);
    if (i % slice === slice - 1) {
      await pause();
      if (stale()) return null;
    }
  }
  return [
    ...projects.map((p) => ({ key: p.id, title: p.name, assets: sections.get(p.id)! })),
    { key: '', title: NO_PROJECT, assets: none },
  ];
}

export type Row = { kind: 'head'; section: Section } | { kind: 'cards'; section: Section; assets: Asset[] };

/** Sections as rows of `columns` cards under their headings; an empty section keeps its heading. */
export function layoutRows(sections: readonly Section[], columns: number): Row[] {
  const rows: Row[] = [];
  const n = Math.max(1, columns);
  for (const s of sections) {
    rows.push({ kind: 'head', section: s });
    for (let i = 0; i < s.assets.length; i += n)
      rows.push({ kind: 'cards', section: s, assets: s.assets.slice(i, i + n) });
  }
  return rows;
}
