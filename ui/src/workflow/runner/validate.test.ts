import { describe, expect, it } from 'vitest';
import { CYCLE, INVALID } from '../workflowDoc';
import { card, doc, ref, run } from './testDocs';
import { canonicalBytes, checkWorkflowDocument, MAX_DOCUMENT_BYTES } from './validate';

const OK = 'ok';
const verdict = (d: unknown) => {
  const v = checkWorkflowDocument(d);
  return v.ok ? OK : v.error;
};

const writer = (id: string, target: Record<string, unknown>, port = 'text') =>
  card(id, 'text', { textTarget: target, inputs: { [port]: [] } });
const loopRun = (loop: Record<string, unknown>, status = 'running') =>
  doc([card('L', 'loop'), card('b')], { runs: [run('r', status, ['L', 'b'], { loop })] });
const loopState = (extra: Record<string, unknown>) => ({
  nodeId: 'L',
  bodyIds: ['b'],
  index: 0,
  completed: [],
  ...extra,
});
const items = (n: number) => Array.from({ length: n }, (_, i) => ({ text: `行${i}`, assetIds: [] }));
const doneItem = { outputs: { b: { out: { type: 'text', text: 'x' } } }, steps: { b: { status: 'done' } } };

describe('the page check of a workflow document', () => {
  it.each<[string, unknown, string]>([
    // the document
    ['an empty card list', doc([]), OK],
    ['no cards key', { schema_version: 1 }, INVALID],
    ['cards that are no list', { schema_version: 1, nodes: {} }, INVALID],
    ['version 2', { schema_version: 2, nodes: [] }, INVALID],
    ['version as text', { schema_version: '1', nodes: [] }, INVALID],
    ['no document object', [1], INVALID],
    ['501 cards', doc(Array.from({ length: 501 }, (_, i) => card(`n${i}`))), INVALID],
    ['500 cards', doc(Array.from({ length: 500 }, (_, i) => card(`n${i}`))), OK],
    // each card
    ['a card without action', doc([{ ...card('a'), action: undefined }]), INVALID],
    ['a card whose action is null', doc([card('a', 'loop', { action: null })]), INVALID],
    ['an unknown kind', doc([card('a', 'video')]), INVALID],
    ['an empty id', doc([card('')]), INVALID],
    ['two cards with one id', doc([card('a'), card('a')]), INVALID],
    ['a fractional position', doc([card('a', 'generation', { x: 0.25, y: -3.5 })]), OK],
    ['a position that is text', doc([card('a', 'generation', { x: '1' })]), INVALID],
    ['a trigger flag that is no boolean', doc([card('a', 'generation', { trigger: 0 })]), INVALID],
    ['trigger count 0', doc([card('t', 'trigger', { triggerCount: 0 })]), OK],
    ['trigger count 9999', doc([card('t', 'trigger', { triggerCount: 9999 })]), OK],
    ['trigger count 10000', doc([card('t', 'trigger', { triggerCount: 10000 })]), INVALID],
    ['trigger count -1', doc([card('t', 'trigger', { triggerCount: -1 })]), INVALID],
    ['trigger count 1.5', doc([card('t', 'trigger', { triggerCount: 1.5 })]), INVALID],
    ['trigger count on a loop', doc([card('l', 'loop', { triggerCount: 1 })]), INVALID],
    ['repeated completion keys', doc([card('t', 'trigger', { completionSeen: ['k', 'k'] })]), INVALID],
    ['completion keys on a generation card', doc([card('g', 'generation', { completionSeen: [] })]), INVALID],
    ['a planner that may trigger', doc([card('p', 'planner', { trigger: true })]), INVALID],
    ['a planner with outputs', doc([card('p', 'planner', { outputs: { o: { type: 'text', text: '' } } })]), INVALID],
    ['a planner with a signal port', doc([card('p', 'planner', { inputs: { signal: [] } })]), INVALID],
    ['a loop of rows with a text port', doc([card('l', 'loop', { loopMode: 'rows', inputs: { text: [] } })]), OK],
    [
      'a loop of rows with an image port',
      doc([card('l', 'loop', { loopMode: 'rows', inputs: { image: [] } })]),
      INVALID,
    ],
    ['a loop start item of 101', doc([card('l', 'loop', { loopStartItem: 101 })]), INVALID],
    // text cards
    ['a text source', doc([card('s', 'text', { textSource: '一段话' })]), OK],
    ['an empty text source', doc([card('s', 'text', { textSource: '' })]), INVALID],
    ['a text source with a null target', doc([card('s', 'text', { textSource: 'x', textTarget: null })]), INVALID],
    [
      'two cards with one text source',
      doc([card('s', 'text', { textSource: 'x' }), card('g', 'generation', { textSource: 'x' })]),
      INVALID,
    ],
    ['a writer without a target', doc([card('w', 'text', { inputs: { text: [] } })]), INVALID],
    [
      'a writer with two ports',
      doc([card('w', 'text', { textTarget: { nodeId: 'N', cellId: 'c' }, inputs: { text: [], image: [] } })]),
      INVALID,
    ],
    [
      'two writers of one cell',
      doc([writer('w1', { nodeId: 'N', cellId: 'c' }), writer('w2', { nodeId: 'N', cellId: 'c' })]),
      INVALID,
    ],
    [
      'a cell claimed by cellIds of another writer, claim first',
      doc([writer('w1', { nodeId: 'N', cellId: 'a', cellIds: ['c'] }), writer('w2', { nodeId: 'N', cellId: 'c' })]),
      INVALID,
    ],
    [
      'a cell claimed by cellIds of another writer, claim last',
      doc([writer('w2', { nodeId: 'N', cellId: 'c' }), writer('w1', { nodeId: 'N', cellId: 'a', cellIds: ['c'] })]),
      INVALID,
    ],
    [
      'cellIds over a cell a generation card targets',
      doc([
        writer('w', { nodeId: 'N', cellId: 'a', cellIds: ['c'] }),
        card('g', 'generation', { textTarget: { nodeId: 'N', cellId: 'c' } }),
      ]),
      INVALID,
    ],
    [
      'an append axis without append',
      doc([writer('w', { nodeId: 'N', cellId: 'a', appendAxis: 'row', axisCellIds: ['a'] })]),
      INVALID,
    ],
    [
      'an append axis with its cells',
      doc([
        writer('w', { nodeId: 'N', cellId: 'a', appendAxis: 'row', append: true, axisCellIds: ['a'], axisOffset: 2 }),
      ]),
      OK,
    ],
    // ports and entries
    ['an unknown port', doc([card('a', 'generation', { inputs: { video: [] } })]), INVALID],
    ['first frame on a generation card', doc([card('a', 'generation', { inputs: { 'first-frame': [] } })]), INVALID],
    [
      'first frame on a video card',
      doc([card('a', 'comfy-video', { inputs: { 'first-frame': [{ assetId: 'x' }] } })]),
      OK,
    ],
    ['an asset in the text port', doc([card('a', 'generation', { inputs: { text: [{ assetId: 'x' }] } })]), INVALID],
    ['a reference to a missing card', doc([card('a', 'generation', { inputs: { text: [ref('zz')] } })]), INVALID],
    [
      'a reference to a planner',
      doc([card('p', 'planner'), card('a', 'generation', { inputs: { text: [ref('p')] } })]),
      INVALID,
    ],
    [
      'a reference from the signal port',
      doc([card('b'), card('a', 'generation', { inputs: { text: [ref('b', 'signal')] } })]),
      INVALID,
    ],
    [
      'a signal from a trigger',
      doc([card('t', 'trigger'), card('a', 'generation', { inputs: { signal: [ref('t', 'signal')] } })]),
      OK,
    ],
    [
      'a signal from a generation card',
      doc([card('t'), card('a', 'generation', { inputs: { signal: [ref('t', 'signal')] } })]),
      INVALID,
    ],
    [
      'a completion from a card',
      doc([card('g'), card('t', 'trigger', { inputs: { completion: [ref('g', 'image')] } })]),
      OK,
    ],
    [
      'a completion of a canvas image',
      doc([card('t', 'trigger', { inputs: { completion: [{ canvasNodeId: 'c', cellId: 'image' }] } })]),
      OK,
    ],
    [
      'a completion from a text source',
      doc([
        card('s', 'text', { textSource: 'x' }),
        card('t', 'trigger', { inputs: { completion: [ref('s', 'text')] } }),
      ]),
      INVALID,
    ],
    [
      'a whole-note wildcard in the text port',
      doc([card('a', 'generation', { inputs: { text: [{ canvasNodeId: 'N', cellId: '*' }] } })]),
      INVALID,
    ],
    [
      'all note text in the image port',
      doc([card('a', 'generation', { inputs: { image: [{ canvasNodeId: 'N', cellId: '*text' }] } })]),
      INVALID,
    ],
    [
      'a cell that nobody writes',
      doc([card('a', 'generation', { inputs: { text: [{ canvasNodeId: 'N', cellId: 'c' }] } })]),
      OK,
    ],
    ['a group without assets', doc([card('a', 'generation', { inputs: { image: [{ groupId: 'g' }] } })]), INVALID],
    // outputs
    [
      'an image output with neither list',
      doc([card('a', 'generation', { outputs: { o: { type: 'image' } } })]),
      INVALID,
    ],
    [
      'an image output with an empty asset id',
      doc([card('a', 'generation', { outputs: { o: { type: 'image', assetIds: [''] } } })]),
      OK,
    ],
    [
      'a text output with an empty asset id',
      doc([card('a', 'generation', { outputs: { o: { type: 'text', text: '', assetIds: [''] } } })]),
      INVALID,
    ],
    [
      'a profile output of version 0',
      doc([card('a', 'generation', { outputs: { o: { type: 'visual-profile', profileId: 'p', version: 0 } } })]),
      INVALID,
    ],
    ['an output of no known type', doc([card('a', 'generation', { outputs: { o: { type: 'video' } } })]), INVALID],
    // dependencies
    [
      'a chain',
      doc([
        card('a', 'generation', { inputs: { text: [ref('b')] } }),
        card('b', 'generation', { inputs: { text: [ref('c')] } }),
        card('c'),
      ]),
      OK,
    ],
    [
      'two cards reading each other',
      doc([
        card('a', 'generation', { inputs: { text: [ref('b')] } }),
        card('b', 'generation', { inputs: { text: [ref('a')] } }),
      ]),
      CYCLE,
    ],
    [
      'a writer reading the cell it writes',
      doc([
        card('w', 'text', {
          textTarget: { nodeId: 'N', cellId: 'c' },
          inputs: { text: [{ canvasNodeId: 'N', cellId: 'c' }] },
        }),
      ]),
      CYCLE,
    ],
    [
      'a card reading a canvas node it produced',
      doc([card('g', 'generation', { resultNodeIds: ['C'], inputs: { text: [{ canvasNodeId: 'C', cellId: 'x' }] } })]),
      CYCLE,
    ],
    [
      'a cycle and a missing card',
      doc([
        card('a', 'generation', { inputs: { text: [ref('b'), ref('zz')] } }),
        card('b', 'generation', { inputs: { text: [ref('a')] } }),
      ]),
      INVALID,
    ],
    [
      'a cycle in a document that is too large',
      doc([card('a', 'generation', { inputs: { text: [ref('a')] } })], { pad: 'x'.repeat(MAX_DOCUMENT_BYTES) }),
      INVALID,
    ],
    // runs
    ['runs that are no list', doc([], { runs: {} }), INVALID],
    ['runs with a malformed single run', doc([], { runs: [], run: 'x' }), OK],
    ['a single run that is text', doc([], { run: 'x' }), INVALID],
    ['a single run that is null', doc([], { run: null }), OK],
    ['a run of an unknown status', doc([card('a')], { runs: [run('r', 'paused', ['a'])] }), INVALID],
    ['a run naming a missing card', doc([card('a')], { runs: [run('r', 'done', ['b'])] }), INVALID],
    ['a finished run naming a planner', doc([card('p', 'planner')], { runs: [run('r', 'done', ['p'])] }), INVALID],
    ['two runs with one id', doc([card('a')], { runs: [run('r', 'done', ['a']), run('r', 'done', ['a'])] }), INVALID],
    [
      'two active runs that only read one card',
      doc([card('x'), card('a'), card('b')], {
        runs: [
          run('r1', 'running', ['a'], { lockedNodeIds: ['a', 'x'] }),
          run('r2', 'waiting', ['b'], { lockedNodeIds: ['b', 'x'] }),
        ],
      }),
      OK,
    ],
    [
      'two active runs writing one card',
      doc([card('a')], { runs: [run('r1', 'running', ['a']), run('r2', 'running', ['a'])] }),
      INVALID,
    ],
    [
      'a stopped run over an active one',
      doc([card('a')], { runs: [run('r1', 'running', ['a']), run('r2', 'stopped', ['a'])] }),
      OK,
    ],
    [
      'an active run writing what it does not lock',
      doc([card('a'), card('b')], {
        runs: [run('r', 'running', ['a'], { lockedNodeIds: ['a'], writeNodeIds: ['a', 'b'] })],
      }),
      INVALID,
    ],
    [
      'an active run whose order it does not write',
      doc([card('a'), card('b')], { runs: [run('r', 'running', ['a', 'b'], { writeNodeIds: ['a'] })] }),
      INVALID,
    ],
    [
      'a queued trigger',
      doc([card('t', 'trigger'), card('a')], { runs: [run('r', 'running', ['a'], { triggerQueue: ['t'] })] }),
      OK,
    ],
    [
      'a queued card that is no trigger',
      doc([card('a')], { runs: [run('r', 'running', ['a'], { triggerQueue: ['a'] })] }),
      INVALID,
    ],
    // loops
    ['a loop not yet given its items', loopRun(loopState({})), OK],
    ['a done loop without items', loopRun(loopState({}), 'done'), INVALID],
    ['a null loop', loopRun(null as unknown as Record<string, unknown>), INVALID],
    ['a loop body naming the loop', loopRun(loopState({ bodyIds: ['L'] })), INVALID],
    [
      'three items from item 2, two done, on the last',
      loopRun(loopState({ items: items(3), startIndex: 1, index: 2, completed: [doneItem, doneItem] })),
      OK,
    ],
    [
      'the same, finished',
      loopRun(loopState({ items: items(3), startIndex: 1, index: 2, completed: [doneItem, doneItem] }), 'done'),
      OK,
    ],
    [
      'a finished loop with an item left',
      loopRun(loopState({ items: items(3), startIndex: 1, index: 2, completed: [doneItem] }), 'done'),
      INVALID,
    ],
    ['a start beyond the items', loopRun(loopState({ items: items(2), startIndex: 2, index: 0 })), INVALID],
    ['101 items', loopRun(loopState({ items: items(101) })), INVALID],
    [
      'a completed item with a step not done',
      loopRun(
        loopState({ items: items(2), index: 1, completed: [{ ...doneItem, steps: { b: { status: 'failed' } } }] }),
      ),
      INVALID,
    ],
    [
      'a completed item keyed by another card',
      loopRun(loopState({ items: items(2), index: 1, completed: [{ ...doneItem, outputs: { L: {} } }] })),
      INVALID,
    ],
  ])('%s', (_name, d, expected) => {
    expect(verdict(d)).toBe(expected);
  });

  it('collects every library asset the document names, once', () => {
    const d = doc(
      [
        card('a', 'generation', {
          inputs: { image: [{ assetId: '' }, { assetId: 'in' }, { groupId: 'g', assetIds: ['g1', 'in'] }] },
          outputs: { o: { type: 'image', assetIds: ['out'] }, t: { type: 'text', text: '', assetIds: ['said'] } },
        }),
        card('L', 'loop'),
      ],
      {
        runs: [
          run('r', 'running', ['L', 'a'], {
            loop: loopState({
              bodyIds: ['a'],
              items: [
                { text: '', assetIds: ['item'] },
                { text: '', assetIds: [] },
              ],
              index: 1,
              completed: [
                { outputs: { a: { o: { type: 'image', assetIds: ['looped'] } } }, steps: { a: { status: 'done' } } },
              ],
            }),
          }),
        ],
      },
    );
    const v = checkWorkflowDocument(d);
    expect(v.ok && [...v.assetIds].sort()).toEqual(['', 'g1', 'in', 'item', 'looped', 'out', 'said']);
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
