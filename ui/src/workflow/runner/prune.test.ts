import { describe, expect, it } from 'vitest';
import {
  CARD_IN_RUN_DELETE,
  CARD_IN_RUN_KIND,
  pruned,
  withCardDeleted,
  withCardKind,
  withLegacyRunMoved,
} from './prune';
import { card, doc, docOfSize, ref, run } from './testDocs';
import { checkWorkflowDocument, MAX_DOCUMENT_BYTES } from './validate';

const ids = (d: Record<string, unknown>) => (d.runs as { id: string }[]).map((r) => r.id);

describe('keeping the document storable', () => {
  it.each<[string, Record<string, unknown>, string[]]>([
    ['a single run joins an absent list', { run: run('old', 'done', []) }, ['old']],
    [
      'a single run joins the list after its runs',
      { runs: [run('a', 'done', [])], run: run('old', 'running', []) },
      ['a', 'old'],
    ],
    [
      'a single run already in the list is not added twice',
      { runs: [run('old', 'done', [])], run: run('old', 'done', []) },
      ['old'],
    ],
    ['a null single run leaves an empty list', { run: null }, []],
  ])('%s', (_name, extra, expected) => {
    const next = withLegacyRunMoved(doc([], extra));
    expect(next.run).toBeNull();
    expect(ids(next)).toEqual(expected);
  });

  it('keeps every active run and the ten newest finished ones, in their places', () => {
    const runs = [
      ...Array.from({ length: 14 }, (_, k) => run(`f${k}`, k % 2 ? 'done' : 'failed', [], { createdAt: 1000 + k })),
      run('active', 'running', []),
      run('undated', 'stopped', []),
    ];
    // A run without a time counts as older than any dated one.
    const next = pruned(doc([], { runs: [runs[15], ...runs.slice(0, 15)] }));
    expect(ids(next)).toEqual(['f4', 'f5', 'f6', 'f7', 'f8', 'f9', 'f10', 'f11', 'f12', 'f13', 'active']);
  });

  it('keeps the newest 2,000 completion keys of a trigger', () => {
    const seen = Array.from({ length: 2_500 }, (_, k) => `k${k}`);
    const next = pruned(doc([card('t', 'trigger', { completionSeen: seen })]));
    const kept = next.nodes[0].completionSeen as string[];
    expect(kept).toHaveLength(2_000);
    expect(kept[0]).toBe('k500');
    expect(kept.at(-1)).toBe('k2499');
  });

  it('brings a document past the size limit back under it', () => {
    const big = docOfSize(2 * MAX_DOCUMENT_BYTES);
    expect(checkWorkflowDocument(big).ok).toBe(false);
    const v = checkWorkflowDocument(pruned(big));
    expect(v.ok && v.bytes).toBeLessThan(MAX_DOCUMENT_BYTES);
  });
});

describe('cards and the runs that name them', () => {
  const chain = [card('a'), card('b', 'generation', { inputs: { text: [ref('a')] } }), card('c')];

  it.each<[string, Record<string, unknown>, string]>([
    ['in an active run', { runs: [run('r', 'running', ['a', 'b'])] }, 'b'],
    ['read by a waiting run', { runs: [run('r', 'waiting', ['c'], { lockedNodeIds: ['c', 'a'] })] }, 'a'],
    ['in the single run of an older document', { run: run('r', 'running', ['c']) }, 'c'],
  ])('a card %s is neither deleted nor changed in kind', (_name, extra, id) => {
    const d = doc(chain, extra);
    expect(withCardDeleted(d, id)).toEqual({ ok: false, error: CARD_IN_RUN_DELETE });
    expect(withCardKind(d, id, 'agent')).toEqual({ ok: false, error: CARD_IN_RUN_KIND });
  });

  it('leaves finished runs without the card and drops one that cannot stay valid', () => {
    const d = doc([...chain, card('L', 'loop')], {
      runs: [
        run('kept', 'done', ['a', 'b', 'c'], { steps: { a: { status: 'done' }, b: { status: 'done' } } }),
        // Its loop would have no body left.
        run('dropped', 'failed', ['L', 'b'], { loop: { nodeId: 'L', bodyIds: ['b'], index: 0, completed: [] } }),
        run('other', 'running', ['c']),
      ],
    });
    const r = withCardDeleted(d, 'b');
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.doc.nodes.map((n) => n.id)).toEqual(['a', 'c', 'L']);
    expect(ids(r.doc)).toEqual(['kept', 'other']);
    const kept = (r.doc.runs as Record<string, unknown>[])[0];
    expect(kept.order).toEqual(['a', 'c']);
    expect(kept.steps).toEqual({ a: { status: 'done' } });
    expect(checkWorkflowDocument(r.doc).ok).toBe(true);
  });

  it('keeps a loop run without a body card when others remain, its finished items re-keyed', () => {
    const item = (o: Record<string, unknown>) => ({
      outputs: Object.fromEntries(Object.keys(o).map((k) => [k, {}])),
      steps: Object.fromEntries(Object.keys(o).map((k) => [k, { status: 'done' }])),
    });
    const d = doc([card('L', 'loop'), card('a'), card('b')], {
      runs: [
        run('r', 'done', ['L', 'a', 'b'], {
          loop: {
            nodeId: 'L',
            bodyIds: ['a', 'b'],
            index: 0,
            items: [{ text: '', assetIds: [] }],
            completed: [item({ a: 1, b: 1 })],
          },
        }),
      ],
    });
    const r = withCardDeleted(d, 'b');
    expect(r.ok && ids(r.doc)).toEqual(['r']);
    expect(r.ok && checkWorkflowDocument(r.doc).ok).toBe(true);
  });

  it('changes the kind of a card no active run holds', () => {
    const r = withCardKind(doc(chain, { runs: [run('r', 'done', ['b'])] }), 'b', 'agent');
    expect(r.ok && r.doc.nodes[1].kind).toBe('agent');
  });
});
