// Workflow documents for tests and measurements: small builders, random documents drawn from
// near-valid shapes (so that both verdicts come up often), and a document of a given size.
export type Doc = Record<string, unknown> & { schema_version: unknown; nodes: Record<string, unknown>[] };

export function card(id: string, kind = 'generation', extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    kind,
    action: 'describe',
    x: 0,
    y: 0,
    prompt: '',
    provider: '',
    trigger: false,
    outputPorts: [],
    inputs: {},
    outputs: {},
    ...extra,
  };
}

/** A card with its input wires, as the runner tests and measurements draw their boards. */
export function wiredCard<T extends Record<string, unknown> = Record<string, unknown>>(
  id: string,
  kind: string,
  inputs: Record<string, unknown[]> = {},
  extra: Partial<T> = {},
): T {
  return card(id, kind, { inputs, ...extra }) as T;
}

export const doc = (nodes: Record<string, unknown>[], extra: Record<string, unknown> = {}): Doc => ({
  schema_version: 1,
  nodes,
  ...extra,
});

export const ref = (nodeId: string, portId = 'text') => ({ nodeId, portId });

export function run(id: string, status: string, order: string[], extra: Record<string, unknown> = {}) {
  return { id, threadId: 't', status, order, steps: {}, ...extra };
}

/** A small seeded generator, so that a failing document can be made again from its seed. */
export function rng(seed: number) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 2 ** 32;
  };
  return {
    next,
    int: (n: number) => Math.floor(next() * n),
    pick: <T>(xs: readonly T[]): T => xs[Math.floor(next() * xs.length)],
    chance: (p: number) => next() < p,
  };
}

const KINDS = [
  'text',
  'loop',
  'skill',
  'agent',
  'trigger',
  'planner',
  'generation',
  'instruction',
  'comfy-video',
  'visual-profile',
];
const PORTS = ['image', 'text', 'signal', 'visual-profile', 'completion', 'first-frame', 'last-frame'];
const STATUSES = ['running', 'waiting', 'stopped', 'done', 'failed'];

/** A random document: mostly well formed, with one or two rules bent now and then. */
export function randomDoc(seed: number): Doc {
  const r = rng(seed);
  const count = 1 + r.int(7);
  const ids = Array.from({ length: count }, (_, i) => `n${i}`);
  const nodes = ids.map((id) => {
    const kind = r.chance(0.6) ? r.pick(['generation', 'instruction', 'agent', 'skill']) : r.pick(KINDS);
    const n = card(id, kind, { x: r.int(500), y: r.chance(0.05) ? 1.5 : r.int(500) });
    if (kind === 'text') {
      if (r.chance(0.5)) n.textSource = r.chance(0.9) ? `src-${r.int(3)}` : '';
      else {
        n.textTarget = {
          nodeId: `note-${r.int(2)}`,
          cellId: `c${r.int(4)}`,
          ...(r.chance(0.3) ? { cellIds: [`c${r.int(4)}`] } : {}),
        };
        n.inputs = { [r.chance(0.8) ? 'text' : 'image']: [] };
      }
    }
    if (kind === 'trigger') {
      n.inputs = { completion: [] };
      if (r.chance(0.5)) n.triggerCount = r.pick([0, 1, 9999, 10000, -1]);
      if (r.chance(0.3)) n.completionSeen = r.pick([['a', 'b'], ['a', 'a'], ['']]);
    }
    if (kind === 'loop') {
      if (r.chance(0.5)) n.loopMode = r.pick(['rows', 'images', 'other']);
      if (r.chance(0.3)) n.loopStartItem = r.pick([1, 100, 0, 101]);
      n.inputs = {};
    }
    if (r.chance(0.3))
      n.outputs = {
        out: r.pick([
          { type: 'text', text: 'x' },
          { type: 'image', assetIds: ['a1'] },
          { type: 'image' },
          { type: 'session', nodeIds: [] },
          { type: 'visual-profile', profileId: 'p', version: 0 },
        ]),
      };
    if (r.chance(0.04)) delete n[r.pick(['action', 'prompt', 'provider', 'x'])];
    if (r.chance(0.03)) n.action = 'other';
    return n;
  });
  // Wiring, mostly forward so that cycles are the exception.
  for (let i = 0; i < count; i++) {
    const n = nodes[i];
    const wires = r.int(3);
    for (let w = 0; w < wires; w++) {
      const port = r.chance(0.8) ? r.pick(['image', 'text']) : r.pick(PORTS);
      const inputs = n.inputs as Record<string, unknown[]>;
      const entries = (inputs[port] ??= []);
      const roll = r.next();
      if (roll < 0.5 && i > 0) entries.push(ref(ids[r.int(i)], port === 'signal' ? 'signal' : 'text'));
      else if (roll < 0.6) entries.push(ref(ids[r.int(count)]));
      else if (roll < 0.65) entries.push(ref('missing'));
      else if (roll < 0.8) entries.push({ assetId: `a${r.int(3)}` });
      else if (roll < 0.9)
        entries.push({ canvasNodeId: `note-${r.int(2)}`, cellId: r.pick(['c0', 'c1', '*', '*text']) });
      else entries.push({ groupId: 'g', assetIds: r.chance(0.9) ? ['a1', 'a2'] : [''] });
    }
  }
  const extra: Record<string, unknown> = {};
  const runCount = r.int(4);
  if (runCount > 0) {
    extra.runs = Array.from({ length: runCount }, (_, k) => {
      const order = ids.filter(() => r.chance(0.4));
      const x = run(r.chance(0.95) ? `r${k}` : 'r0', r.pick(STATUSES), order);
      if (r.chance(0.3)) (x as Record<string, unknown>).lockedNodeIds = [...order, ...ids.filter(() => r.chance(0.2))];
      if (r.chance(0.1)) (x as Record<string, unknown>).writeNodeIds = [];
      return x;
    });
  } else if (r.chance(0.3)) extra.run = r.pick([null, 'x', run('legacy', 'done', [])]);
  return doc(nodes, extra);
}

/** A valid document of at most `bytes` bytes (a run's worth less at worst): finished runs whose steps carry long free texts. */
export function docOfSize(bytes: number, cards = 50): Doc {
  const nodes = Array.from({ length: cards }, (_, i) =>
    card(`n${i}`, 'generation', i > 0 ? { inputs: { text: [ref(`n${i - 1}`)] } } : {}),
  );
  const runs: unknown[] = [];
  const note = '说明'.repeat(200);
  let size = new TextEncoder().encode(JSON.stringify(doc(nodes, { runs: [] }))).length;
  for (let k = 0; ; k++) {
    const steps: Record<string, unknown> = {};
    for (const n of nodes) steps[n.id as string] = { status: 'done', note };
    const r = run(
      `run-${k}`,
      'done',
      nodes.map((n) => n.id as string),
      { steps, createdAt: k },
    );
    const more = new TextEncoder().encode(JSON.stringify(r)).length + 1;
    if (size + more > bytes) break;
    runs.push(r);
    size += more;
  }
  return doc(nodes, { runs });
}
