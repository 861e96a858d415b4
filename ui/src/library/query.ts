// The library's two query languages as the page builds them: free-text search and the smart
// forms "tag:", "source:generated", "source:!generated", "source:", "ext:".

export type BoxQuery = { kind: 'all' } | { kind: 'search'; text: string } | { kind: 'smart'; query: string };

const SMART_PREFIXES = ['tag:', 'source:', 'ext:'];

/**
 * What the search box asks for. A text that begins with a smart prefix is a smart query (sent
 * as typed, without the surrounding white space the box picked up); anything else is a search.
 */
export function parseSearchBox(raw: string): BoxQuery {
  const text = raw.trim();
  if (!text) return { kind: 'all' };
  if (SMART_PREFIXES.some((p) => text.startsWith(p))) return { kind: 'smart', query: text };
  return { kind: 'search', text };
}

export const tagQuery = (name: string) => `tag:${name}`;
export const extQuery = (ext: string) => `ext:${ext.replace(/^\./, '')}`;
export const sourceQuery = (source: string) => `source:${source}`;
export const generatedQuery = (generated: boolean) => (generated ? 'source:generated' : 'source:!generated');

/** A short Chinese description of a smart query, as the sidebar and the header show it. */
export function describeSmartQuery(query: string): string {
  if (query.startsWith('tag:')) return `标签：${query.slice(4)}`;
  if (query === 'source:!generated') return '非生成素材';
  if (query === 'source:generated') return '生成素材';
  if (query.startsWith('source:')) return `来源：${query.slice(7)}`;
  if (query.startsWith('ext:')) return `格式：${query.slice(4)}`;
  return '全部素材';
}

/** Tag names as a user types them, split at commas (ASCII or full-width) and line breaks. */
export function splitTagInput(text: string): string[] {
  return text
    .split(/[,，\n]/)
    .map((s) => s.trim().replace(/^#+/, '').trim())
    .filter((s) => s.length > 0);
}
