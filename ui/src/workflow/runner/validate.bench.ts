// `npx vitest bench --run src/workflow/runner`: the page's check of a document near the size limit,
// and the pruning every save goes through.
import { bench, describe } from 'vitest';
import { pruned } from './prune';
import { docOfSize } from './testDocs';
import { canonicalBytes, checkWorkflowDocument } from './validate';

const big = docOfSize(1_990_000);
const manyCards = docOfSize(1_990_000, 500);
console.log(`documents of ${canonicalBytes(big)} and ${canonicalBytes(manyCards)} bytes`);

describe('a 2 MB workflow document', () => {
  bench('check, 50 cards', () => {
    if (!checkWorkflowDocument(big).ok) throw new Error('refused');
  });
  bench('check, 500 cards', () => {
    if (!checkWorkflowDocument(manyCards).ok) throw new Error('refused');
  });
  bench('size of the stored text only', () => {
    canonicalBytes(big);
  });
  bench('prune, then check', () => {
    checkWorkflowDocument(pruned(big));
  });
});
