// The pages of one folder in the in-app picker: 120 entries a page, each next page asked at the
// count already shown. A page that answers for another folder, or for an offset the list has
// moved past (the folder was changed or the list reset while it was out), is dropped.
import type { BrowseReply, FolderEntry } from '../ipc/types';

export const PICKER_PAGE = 120;

export interface PickerPages {
  /** The folder asked for (null: the home folder until the first reply names it). */
  asked: string | null;
  /** The folder the entries belong to, as the back end named it. */
  path: string | null;
  parent: string | null;
  entries: FolderEntry[];
  total: number;
}

export const emptyPages = (asked: string | null): PickerPages => ({
  asked,
  path: null,
  parent: null,
  entries: [],
  total: 0,
});

/** The offset of the next page, or null when every entry is shown. */
export function nextOffset(p: PickerPages): number | null {
  if (p.path === null) return 0;
  return p.entries.length < p.total ? p.entries.length : null;
}

/** `p` with the page that `asked` at `offset` answered laid on. */
export function addPage(p: PickerPages, asked: string | null, offset: number, reply: BrowseReply): PickerPages {
  if (asked !== p.asked || offset !== p.entries.length) return p;
  return {
    asked,
    path: reply.path,
    parent: reply.parent,
    entries: offset === 0 ? reply.entries : [...p.entries, ...reply.entries],
    total: reply.total,
  };
}
