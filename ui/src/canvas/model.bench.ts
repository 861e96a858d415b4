// `npx vitest bench --run src/canvas`: turning a large snapshot into canvas elements, and one
// card's change applied to them.
import { bench, describe } from 'vitest';
import { mapSnapshot, withCard } from './model';
import { bigSnapshot } from './testSnapshot';

const big = bigSnapshot(20_000);
const elements = mapSnapshot(big);
let x = 0;

describe('20,000-card canvas', () => {
  bench('snapshot to elements', () => {
    mapSnapshot(big);
  });
  bench('one card moved', () => {
    const n = big.nodes[12_345];
    withCard(elements, { ...n, x: ++x });
  });
});
