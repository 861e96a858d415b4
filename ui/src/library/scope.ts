// What the grid shows, and how to fetch one page of it.
import {
  listAssets,
  listAssetsByCollection,
  listAssetsByColor,
  listAssetsSmart,
  PAGE_SIZE,
  searchAssets,
} from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { bareExtension, describeSmartQuery, extQuery, generatedQuery } from './query';

export type Scope =
  | { kind: 'all' }
  | { kind: 'generated' }
  | { kind: 'folder'; id: string; name: string }
  | { kind: 'smartFolder'; id: string; name: string; query: string }
  | { kind: 'collection'; id: string; name: string }
  | { kind: 'smart'; query: string }
  | { kind: 'color'; bucket: string; hex: string }
  | { kind: 'search'; text: string };

/** Search has no paging: one reply of at most this many matches. */
export const SEARCH_LIMIT = 2000;

export function scopeKey(s: Scope): string {
  switch (s.kind) {
    case 'all':
    case 'generated':
      return s.kind;
    case 'folder':
    case 'smartFolder':
    case 'collection':
      return `${s.kind}:${s.id}`;
    case 'smart':
      return `smart:${s.query}`;
    case 'color':
      return `color:${s.bucket}`;
    case 'search':
      return `search:${s.text}`;
  }
}

export function scopeTitle(s: Scope): string {
  switch (s.kind) {
    case 'all':
      return '全部素材';
    case 'generated':
      return '生成素材';
    case 'folder':
    case 'smartFolder':
    case 'collection':
      return s.name;
    case 'smart':
      return describeSmartQuery(s.query);
    case 'color':
      return `颜色：${s.bucket}`;
    case 'search':
      return `搜索：${s.text}`;
  }
}

/** One page at a raw offset (before the back end collapses generation sessions). */
export function fetchPage(s: Scope, offset: number, limit = PAGE_SIZE): Promise<Asset[]> {
  switch (s.kind) {
    case 'all':
      return listAssets({ offset, limit });
    case 'generated':
      return listAssetsSmart(generatedQuery(true), limit, offset);
    case 'folder':
    case 'smartFolder':
      return listAssets({ folderId: s.id, offset, limit });
    case 'collection':
      return listAssetsByCollection(s.id, limit, offset);
    case 'smart':
      return listAssetsSmart(s.query, limit, offset);
    case 'color':
      return listAssetsByColor(s.bucket, limit, offset);
    case 'search':
      return offset > 0 ? Promise.resolve([]) : search(s.text);
  }
}

/** The text matches; for a bare format word ("png") also the assets of that format. */
async function search(text: string): Promise<Asset[]> {
  const ext = bareExtension(text);
  if (ext === null) return searchAssets(text, SEARCH_LIMIT);
  const [matched, formatted] = await Promise.all([
    searchAssets(text, SEARCH_LIMIT),
    listAssetsSmart(extQuery(ext), SEARCH_LIMIT, 0),
  ]);
  return newestFirst(matched, formatted).slice(0, SEARCH_LIMIT);
}

/** Two lists, each newest first, as one newest first without an asset or a session twice. */
export function newestFirst(a: Asset[], b: Asset[]): Asset[] {
  const out: Asset[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    const takeA = j >= b.length || (i < a.length && (a[i].created_at ?? 0) >= (b[j].created_at ?? 0));
    out.push(takeA ? a[i++] : b[j++]);
  }
  return mergePage([], out);
}

export const pagedScope = (s: Scope) => s.kind !== 'search';

/** The smart query a scope lists by, which a new smart folder can keep; null for the others. */
export function smartQueryOf(s: Scope): string | null {
  if (s.kind === 'smart' || s.kind === 'smartFolder') return s.query;
  if (s.kind === 'generated') return generatedQuery(true);
  return null;
}

/**
 * Appends a page to what the grid holds: one card per generation session (a session may span
 * two pages) and never the same asset twice.
 */
export function mergePage(held: Asset[], page: Asset[]): Asset[] {
  const ids = new Set(held.map((a) => a.id));
  const sessions = new Set(held.map((a) => a.generation_session_id).filter((x) => x !== null));
  const out = held.slice();
  for (const a of page) {
    if (ids.has(a.id)) continue;
    if (a.generation_session_id !== null) {
      if (sessions.has(a.generation_session_id)) continue;
      sessions.add(a.generation_session_id);
    }
    ids.add(a.id);
    out.push(a);
  }
  return out;
}

/**
 * Whether a reply was the last page. A short page is the last one only when the back end cannot
 * have collapsed anything in it: every dropped asset leaves a card of its session behind, so a
 * page without any session card lost nothing.
 */
export function lastPage(page: Asset[], limit: number): boolean {
  if (page.length === 0) return true;
  return page.length < limit && page.every((a) => a.generation_session_id === null);
}
