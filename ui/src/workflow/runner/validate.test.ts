import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CYCLE, INVALID } from '../workflowDoc';
import { card, doc, ref } from './testDocs';
import { canonicalBytes, checkWorkflowDocument, MAX_DOCUMENT_BYTES } from './validate';

const OK = 'ok';
const verdict = (d: unknown) => {
  const v = checkWorkflowDocument(d);
  return v.ok ? OK : v.error;
};

// One case file, run by this test and by the back end's own: a rule changed in one check only
// fails one of them.
type SharedCase = { name: string; verdict: 'ok' | 'invalid' | 'cycle'; document: unknown; assetIds?: string[] };
const SHARED_CASES = JSON.parse(
  readFileSync(resolve(__dirname, '../../../../tests/fixtures/workflow_validation/cases.json'), 'utf8'),
) as SharedCase[];
const EXPECTED = { ok: OK, invalid: INVALID, cycle: CYCLE };

describe('the page check of a workflow document', () => {
  // The cases the back end's check shares, read from the one case file both checks run.
  it.each(SHARED_CASES.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const v = checkWorkflowDocument(c.document);
    expect(v.ok ? OK : v.error).toBe(EXPECTED[c.verdict]);
    if (v.ok && c.assetIds) expect([...v.assetIds].sort()).toEqual(c.assetIds);
  });

  // Cases too large for the case file.
  it.each<[string, unknown, string]>([
    ['501 cards', doc(Array.from({ length: 501 }, (_, i) => card(`n${i}`))), INVALID],
    ['500 cards', doc(Array.from({ length: 500 }, (_, i) => card(`n${i}`))), OK],
    [
      'a cycle in a document that is too large',
      doc([card('a', 'generation', { inputs: { text: [ref('a')] } })], { pad: 'x'.repeat(MAX_DOCUMENT_BYTES) }),
      INVALID,
    ],
  ])('%s', (_name, d, expected) => {
    expect(verdict(d)).toBe(expected);
  });

  it('measures the text the back end stores: keys sorted, compact, numbers as it writes them', () => {
    // The back end writes every fraction with a point or an exponent of its own form.
    expect.soft(canonicalBytes(1.5)).toBe('1.5'.length);
    expect.soft(canonicalBytes(1e21)).toBe('1e21'.length);
    expect.soft(canonicalBytes(0.00001)).toBe('0.00001'.length);
    expect.soft(canonicalBytes(1.5e-7)).toBe('1.5e-7'.length);
    expect.soft(canonicalBytes(2 ** 64)).toBe('1.8446744073709552e19'.length);
    expect.soft(canonicalBytes(-0.5)).toBe('-0.5'.length);
    expect.soft(canonicalBytes(12345678901234567000)).toBe('12345678901234567168'.length);
    for (const text of ['\u0001\b\t\n\f\r"\\/\u007f', 'é画😀']) {
      expect
        .soft(canonicalBytes(text), JSON.stringify(text))
        .toBe(new TextEncoder().encode(JSON.stringify(text)).length);
    }
    expect
      .soft(canonicalBytes({ b: [1, null, true], a: '画"\n😀', c: undefined }))
      .toBe(new TextEncoder().encode(JSON.stringify({ a: '画"\n😀', b: [1, null, true] })).length);
  });

  it('refuses text with half a surrogate pair, which the back end cannot even read', () => {
    for (const text of ['\ud800x', 'x\udc00', '😀'.slice(0, 1)]) {
      expect.soft(canonicalBytes(text)).toBeNaN();
      expect.soft(verdict(doc([card('a', 'generation', { prompt: text })]))).toBe(INVALID);
    }
    expect(verdict(doc([card('a', 'generation', { prompt: '😀' })]))).toBe(OK);
  });

  it('takes a document of exactly the largest size and refuses one byte more', () => {
    const base = doc([card('a')], { pad: '' });
    const room = MAX_DOCUMENT_BYTES - canonicalBytes(base);
    // Three-byte characters and a one-byte remainder, so the UTF-8 length is what counts.
    const pad = '画'.repeat(Math.floor(room / 3)) + 'x'.repeat(room % 3);
    expect(verdict({ ...base, pad })).toBe(OK);
    expect(verdict({ ...base, pad: pad + 'x' })).toBe(INVALID);
  });
});
