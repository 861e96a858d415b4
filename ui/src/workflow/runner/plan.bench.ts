// `npx vitest bench --run src/workflow/runner/plan.bench.ts`: planning a run over a board of 500
// cards wired with 2,000 references, as 运行全部 and 从此运行 do it on every click.
import { bench, describe } from 'vitest';
import type { WorkflowDoc } from '../workflowDoc';
import { planRun } from './plan';
import { reduce } from './reducer';
import { card } from './testDocs';

/** 500 cards in layers; each takes 4 references from cards of earlier layers (2,000 in all). */
function board(): WorkflowDoc {
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
  const nodes = Array.from({ length: 500 }, (_, i) => {
    const inputs: Record<string, unknown[]> = { text: [], image: [] };
    for (let k = 0; k < 4 && i > 0; k++) {
      const from = Math.floor(rnd() * i);
      (k % 2 ? inputs.image : inputs.text).push({ nodeId: `n${from}`, portId: k % 2 ? 'image' : 'text' });
    }
    if (i === 0)
      inputs.text = [
        { canvasNodeId: 'note', cellId: '*text' },
        { canvasNodeId: 'note', cellId: 'c' },
        { canvasNodeId: 'note', cellId: 'd' },
        { canvasNodeId: 'note', cellId: 'e' },
      ];
    return card(`n${i}`, i % 3 === 0 ? 'generation' : 'instruction', { action: 'reuse', x: i * 10, inputs });
  });
  return { schema_version: 1, nodes, runs: [] };
}

const doc = board();
const refs = doc.nodes.reduce(
  (s, n) => s + Object.values(n.inputs as Record<string, unknown[]>).reduce((a, l) => a + l.length, 0),
  0,
);
console.log(`${doc.nodes.length} cards, ${refs} references`);

describe('planning a run over 500 cards', () => {
  bench('运行全部', () => {
    if ('error' in planRun(doc, 'all')) throw new Error('refused');
  });
  bench('从此运行 from the first card', () => {
    if ('error' in planRun(doc, 'from', 'n0')) throw new Error('refused');
  });
  bench('start event through the reducer (plan, overlap, first step)', () => {
    reduce(doc, { type: 'start', mode: 'all', threadId: 'th' }, { now: 0, newId: () => 'r', window: 'w' });
  });
});
