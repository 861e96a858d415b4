// The library's two query languages as the page builds them: free-text search and the smart
// forms "tag:", "source:generated", "source:!generated", "source:", "ext:".

export type BoxQuery = { kind: 'all' } | { kind: 'search'; text: string } | { kind: 'smart'; query: string };

const SMART_PREFIXES = ['tag:', 'source:', 'ext:'];

/**
 * What the search box asks for. A text that begins with a smart prefix (in any case) is a smart
 * query in the form the back end matches (see `normaliseSmartQuery`); anything else is a search,
 * sent as typed without the surrounding white space the box picked up.
 */
export function parseSearchBox(raw: string): BoxQuery {
  const text = raw.trim();
  if (!text) return { kind: 'all' };
  const lower = text.toLowerCase();
  if (SMART_PREFIXES.some((p) => lower.startsWith(p))) return { kind: 'smart', query: normaliseSmartQuery(text) };
  return { kind: 'search', text };
}

/**
 * A smart query as the back end stores and compares it: the prefix in lower case, no space after
 * the colon, extensions and sources in lower case and without a leading dot ("ext:.JPG" is
 * "ext:jpg"), tag names as typed but without a leading "#".
 */
export function normaliseSmartQuery(query: string): string {
  const colon = query.indexOf(':');
  const prefix = query.slice(0, colon + 1).toLowerCase();
  const value = query.slice(colon + 1).trim();
  if (prefix === 'ext:') return `ext:${value.replace(/^\.+/, '').toLowerCase()}`;
  if (prefix === 'source:') return `source:${value.toLowerCase()}`;
  if (prefix === 'tag:') return `tag:${value.replace(/^#+/, '').trim()}`;
  return query;
}

/** The formats the library takes in, as the back end stores their extensions. */
const MEDIA_EXTENSIONS = new Set([
  'png',
  'jpg',
  'jpeg',
  'webp',
  'gif',
  'bmp',
  'tif',
  'tiff',
  'svg',
  'mp4',
  'mov',
  'webm',
  'mkv',
  'avi',
  'm4v',
]);

/**
 * The extension a search is when it is one word naming a media format ("png", ".JPG"), in the
 * form "ext:" takes; null for any other text. Such a search also lists the pictures of that
 * format, since few names say it.
 */
export function bareExtension(text: string): string | null {
  const word = text.trim().replace(/^\.+/, '').toLowerCase();
  return MEDIA_EXTENSIONS.has(word) ? word : null;
}

export const tagQuery = (name: string) => `tag:${name}`;
export const extQuery = (ext: string) => normaliseSmartQuery(`ext:${ext}`);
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
