import { describe, expect, it } from 'vitest';
import type { BrowseReply, FolderEntry } from '../ipc/types';
import { addPage, emptyPages, nextOffset, PICKER_PAGE } from './pickerPages';

const entry = (path: string): FolderEntry => ({
  path,
  name: path.split('/').pop()!,
  directory: false,
  version: null,
  preview: null,
});
const page = (path: string, from: number, count: number, total: number): BrowseReply => ({
  path,
  parent: '/home',
  entries: Array.from({ length: count }, (_, i) => entry(`${path}/p${from + i}.jpg`)),
  total,
});

describe('picker pages', () => {
  it('asks page after page at the count shown until the folder is complete', () => {
    let p = emptyPages(null);
    expect(nextOffset(p)).toBe(0);
    p = addPage(p, null, 0, page('/home/u', 0, PICKER_PAGE, 250));
    expect(p.path).toBe('/home/u');
    expect(nextOffset(p)).toBe(120);
    p = addPage(p, null, 120, page('/home/u', 120, PICKER_PAGE, 250));
    p = addPage(p, null, 240, page('/home/u', 240, 10, 250));
    expect(p.entries.map((e) => e.name).slice(118, 122)).toEqual(['p118.jpg', 'p119.jpg', 'p120.jpg', 'p121.jpg']);
    expect(p.entries).toHaveLength(250);
    expect(nextOffset(p)).toBeNull();
  });

  it.each([
    ['a page of the folder left behind', '/old', 0],
    ['a second answer for the same offset', '/a', 0],
    ['a page past the end of the list', '/a', 240],
  ])('drops %s', (_, asked, offset) => {
    const before = addPage(emptyPages('/a'), '/a', 0, page('/a', 0, PICKER_PAGE, 300));
    const after = addPage(before, asked, offset, page(asked, offset, PICKER_PAGE, 300));
    expect(after).toBe(before);
  });

  it('an empty folder is complete after its first answer', () => {
    const p = addPage(emptyPages('/e'), '/e', 0, page('/e', 0, 0, 0));
    expect(p.path).toBe('/e');
    expect(nextOffset(p)).toBeNull();
  });
});
