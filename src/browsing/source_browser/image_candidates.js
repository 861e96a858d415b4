// Picture addresses out of markup, srcset lists and dropped text: pure functions, no side
// effects. In a page it defines the global QuorvelleCandidates; loaded as a module outside a
// page it exports the same object.
(function (root) {
  'use strict';
  const MAX_CANDIDATES = 100;

  function decodeEntities(text) {
    return String(text)
      .replace(/&amp;/gi, '&')
      .replace(/&quot;/gi, '"')
      .replace(/&#39;/gi, "'")
      .replace(/&apos;/gi, "'")
      .replace(/&lt;/gi, '<')
      .replace(/&gt;/gi, '>');
  }

  function normalizeCandidateUrl(value, base) {
    if (value === null || value === undefined) return null;
    let text = decodeEntities(value).trim();
    if (/^['"]/.test(text)) text = text.slice(1);
    if (/['"]$/.test(text)) text = text.slice(0, -1);
    if (!text) return null;
    const lower = text.toLowerCase();
    if (lower.startsWith('blob:') || lower.startsWith('data:image/')) {
      return { url: text, kind: text.startsWith('blob:') ? 'blob' : 'data' };
    }
    let parsed;
    try {
      parsed = base ? new URL(text, base) : new URL(text);
    } catch (_) {
      return null;
    }
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return null;
    parsed.hash = '';
    return { url: parsed.href, kind: 'image-url' };
  }

  function parseSrcset(value, base) {
    if (value === null || value === undefined) return null;
    const entries = [];
    for (const part of String(value).split(',')) {
      const words = part.trim().split(/\s+/).filter(Boolean);
      if (words.length === 0) continue;
      const normalized = normalizeCandidateUrl(words[0], base);
      if (!normalized) continue;
      const descriptor = words[1] || '1x';
      const type = /w$/i.test(descriptor) ? 'w' : 'x';
      const number = parseFloat(descriptor);
      const score = !number ? (type === 'x' ? 1 : 0) : number;
      entries.push(Object.assign({}, normalized, { type, score }));
    }
    // Widths stand best for the full size of the picture: a mixed list lets only them compete.
    const pool = entries.some((e) => e.type === 'w') ? entries.filter((e) => e.type === 'w') : entries;
    let best = null;
    for (const e of pool) {
      if (!best || e.score > best.score) best = e;
    }
    return best;
  }

  function candidate(value, base, options) {
    const opts = options || {};
    const normalized = normalizeCandidateUrl(value, base);
    if (!normalized) return null;
    const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    return Object.assign(
      {
        url: normalized.url,
        kind: normalized.kind,
        source: opts.source || 'unknown',
        priority: number(opts.priority),
        pageUrl: opts.pageUrl || base || '',
        width: number(opts.width),
        height: number(opts.height),
        visible: opts.visible !== false,
        explicit: Boolean(opts.explicit),
      },
      opts.extra || {},
    );
  }

  function rankAndDedupe(items, max) {
    const limit = max === undefined ? MAX_CANDIDATES : max;
    const best = new Map();
    for (const item of items || []) {
      if (!item || !item.url) continue;
      const w = item.width || 0;
      const h = item.height || 0;
      // Tracking pixels.
      if (!item.explicit && w > 0 && w <= 2 && h > 0 && h <= 2) continue;
      const score =
        (item.priority || 0) + Math.min((w * h) / 10000, 100) + (item.visible ? 5 : 0);
      const kept = best.get(item.url);
      if (!kept || score > kept.score) best.set(item.url, { item, score });
    }
    return Array.from(best.values())
      .sort((a, b) => b.score - a.score)
      .slice(0, limit)
      .map((e) => e.item);
  }

  function attribute(tag, name) {
    const pattern = new RegExp(
      '\\b' + name + '\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\'|([^\\s"\'>]+))',
      'i',
    );
    const match = pattern.exec(tag);
    if (!match) return null;
    const value = match[1] !== undefined ? match[1] : match[2] !== undefined ? match[2] : match[3];
    return decodeEntities(value);
  }

  function tagCandidate(tag, base, pageUrl) {
    const options = { priority: 1000, explicit: true, pageUrl };
    for (const name of ['srcset', 'data-srcset', 'data-lazy-srcset']) {
      const value = attribute(tag, name);
      if (value === null) continue;
      const best = parseSrcset(value, base);
      if (best) return candidate(best.url, base, Object.assign({ source: 'drop-srcset' }, options));
      break;
    }
    for (const name of ['src', 'data-src', 'data-original', 'data-lazy-src', 'data-original-src']) {
      const value = attribute(tag, name);
      if (value === null || !value.trim()) continue;
      return candidate(value, base, Object.assign({ source: 'drop-html' }, options));
    }
    return null;
  }

  function extractImageCandidatesFromHtml(html, base, options) {
    const pageUrl = (options && options.pageUrl) || base || '';
    const found = [];
    let rest = String(html || '');
    // One picture element is one logical picture: its first source or image that yields.
    rest = rest.replace(/<picture\b[\s\S]*?<\/picture\s*>/gi, (picture) => {
      const tags = picture.match(/<(?:img|source)\b[^>]*>/gi) || [];
      for (const tag of tags) {
        const c = tagCandidate(tag, base, pageUrl);
        if (c) {
          found.push(c);
          break;
        }
      }
      return '';
    });
    for (const tag of rest.match(/<(?:img|source)\b[^>]*>/gi) || []) {
      const c = tagCandidate(tag, base, pageUrl);
      if (c) found.push(c);
    }
    return rankAndDedupe(found, MAX_CANDIDATES);
  }

  function dropCandidatesFromValues(html, uriList, plain, base) {
    const fromHtml = extractImageCandidatesFromHtml(html, base, { pageUrl: base });
    if (fromHtml.length > 0) return fromHtml;
    const found = [];
    for (const text of [uriList, plain]) {
      for (const token of String(text || '').split(/\s+/)) {
        if (!token || token.startsWith('#')) continue;
        const c = candidate(token, base, {
          source: 'drop-text',
          priority: 900,
          explicit: true,
          pageUrl: base,
          extra: { kind: 'page-or-image' },
        });
        if (c) found.push(c);
      }
    }
    return rankAndDedupe(found, MAX_CANDIDATES);
  }

  const api = Object.freeze({
    MAX_CANDIDATES,
    normalizeCandidateUrl,
    parseSrcset,
    candidate,
    rankAndDedupe,
    rankAndDupe: rankAndDedupe,
    extractImageCandidatesFromHtml,
    dropCandidatesFromValues,
  });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root && !root.QuorvelleCandidates) {
    Object.defineProperty(root, 'QuorvelleCandidates', { value: api, configurable: false });
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
