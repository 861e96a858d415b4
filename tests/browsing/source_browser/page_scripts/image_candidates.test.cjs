// The image candidate module loaded as a module outside a page, checked with Node's own URL
// parser standing in for the page's.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const C = require(path.join(__dirname, '../../../../src/browsing/source_browser/image_candidates.js'));
const base = 'https://pics.example/gallery/index.html';

test('the module exports its members, rankAndDupe included', () => {
  assert.equal(C.MAX_CANDIDATES, 100);
  assert.equal(C.rankAndDupe, C.rankAndDedupe);
  for (const name of ['normalizeCandidateUrl', 'parseSrcset', 'candidate', 'extractImageCandidatesFromHtml', 'dropCandidatesFromValues']) {
    assert.equal(typeof C[name], 'function', name);
  }
});

test('normalizeCandidateUrl', () => {
  const cases = [
    ['  "a.png#x"  ', { url: 'https://pics.example/gallery/a.png', kind: 'image-url' }],
    ['/p.jpg?w=1&amp;h=2', { url: 'https://pics.example/p.jpg?w=1&h=2', kind: 'image-url' }],
    ['blob:https://pics.example/1', { url: 'blob:https://pics.example/1', kind: 'blob' }],
    ['BLOB:https://pics.example/1', { url: 'BLOB:https://pics.example/1', kind: 'data' }],
    ['DATA:image/png;base64,AA', { url: 'DATA:image/png;base64,AA', kind: 'data' }],
    ['javascript:alert(1)', null],
    ['mailto:a@b.c', null],
    ['""', null],
    ['', null],
    ['http://[bad', null],
  ];
  for (const [value, want] of cases) {
    assert.deepEqual(C.normalizeCandidateUrl(value, base), want, value);
  }
  // "&amp;" goes first, so "&amp;lt;" ends as "<", which the parser percent-encodes.
  assert.equal(C.normalizeCandidateUrl('x&amp;lt;y.png', base).url, new URL('x<y.png', base).href);
});

test('parseSrcset', () => {
  assert.equal(C.parseSrcset('', base), null);
  assert.deepEqual(C.parseSrcset('one.png', base), {
    url: 'https://pics.example/gallery/one.png', kind: 'image-url', type: 'x', score: 1,
  });
  assert.equal(C.parseSrcset('a.png 1x, b.png 2x', base).url, 'https://pics.example/gallery/b.png');
  // A width entry beats any density entry.
  assert.equal(C.parseSrcset('w.png 300w, x.png 3x', base).url, 'https://pics.example/gallery/w.png');
  // Equal scores keep the list order; unparsable entries drop out.
  assert.equal(C.parseSrcset('javascript:x 9x, a.png 2x, b.png 2x', base).url, 'https://pics.example/gallery/a.png');
  assert.equal(C.parseSrcset('z.png 0w', base).score, 0);
});

test('candidate fills defaults and lets extra override', () => {
  assert.deepEqual(C.candidate('a.png', base), {
    url: 'https://pics.example/gallery/a.png', kind: 'image-url', source: 'unknown', priority: 0,
    pageUrl: base, width: 0, height: 0, visible: true, explicit: false,
  });
  const c = C.candidate('a.png', base, { visible: false, width: 10, extra: { kind: 'page-or-image', note: 1 } });
  assert.equal(c.visible, false);
  assert.equal(c.kind, 'page-or-image');
  assert.equal(c.note, 1);
  assert.equal(C.candidate('ftp://x/a.png', base), null);
});

test('rankAndDedupe', () => {
  const pixel = C.candidate('p.gif', base, { width: 1, height: 1 });
  const explicitPixel = C.candidate('q.gif', base, { width: 1, height: 1, explicit: true });
  const small = C.candidate('a.png', base, { width: 100, height: 100, visible: false });
  const big = C.candidate('a.png', base, { width: 1000, height: 1000, visible: false });
  const ranked = C.rankAndDedupe([null, pixel, explicitPixel, small, big]);
  assert.deepEqual(ranked.map((c) => [c.url.split('/').pop(), c.width]), [['a.png', 1000], ['q.gif', 1]]);
  assert.equal('score' in ranked[0], false);
  // An equal later score does not replace the earlier item.
  const first = C.candidate('s.png', base, { extra: { tag: 1 } });
  const second = C.candidate('s.png', base, { extra: { tag: 2 } });
  assert.equal(C.rankAndDedupe([first, second])[0].tag, 1);
  const many = Array.from({ length: 150 }, (_, i) => C.candidate(`i${i}.png`, base));
  assert.equal(C.rankAndDedupe(many).length, 100);
  assert.equal(C.rankAndDedupe(many, 3).length, 3);
});

test('extractImageCandidatesFromHtml', () => {
  const html = `
    <PICTURE><source srcset="p1.webp 1x, p2.webp 2x"><img src="p.jpg"></picture>
    <img data-src='lazy.png' src="placeholder.gif">
    <img srcset=w.png&#39; src=x.png>
    <img alt="none">`;
  const found = C.extractImageCandidatesFromHtml(html, base);
  const urls = found.map((c) => c.url.split('/').pop());
  // One candidate per picture, the srcset's best; "src" matches inside "data-src" first.
  assert.deepEqual(urls.sort(), ['lazy.png', 'p2.webp', 'w.png'].sort());
  const p2 = found.find((c) => c.url.endsWith('p2.webp'));
  assert.equal(p2.source, 'drop-srcset');
  assert.equal(p2.priority, 1000);
  assert.equal(p2.explicit, true);
  assert.equal(found.find((c) => c.url.endsWith('lazy.png')).source, 'drop-html');
});

test('dropCandidatesFromValues prefers markup, else tokens of the uri list and text', () => {
  const withPicture = C.dropCandidatesFromValues('<a href="/page"><img src="a.png"></a>', 'https://pics.example/page', 'x', base);
  assert.deepEqual(withPicture.map((c) => c.url), ['https://pics.example/gallery/a.png']);
  const fromText = C.dropCandidatesFromValues('', '#comment\nhttps://pics.example/u.png', 'https://pics.example/t.png  not/a/url', base);
  assert.deepEqual(fromText.map((c) => [c.url, c.kind, c.source, c.priority]), [
    ['https://pics.example/u.png', 'page-or-image', 'drop-text', 900],
    ['https://pics.example/t.png', 'page-or-image', 'drop-text', 900],
    ['https://pics.example/gallery/not/a/url', 'page-or-image', 'drop-text', 900],
  ]);
});
