import { describe, expect, it } from 'vitest';
import {
  decomposeRequest,
  driveLayerJob,
  offersSplit,
  POLL_MS,
  serviceUnavailableText,
  type LayerPending,
} from './split';

const pending: LayerPending = { userId: 'u1', layerId: null, request: decomposeRequest('AAAA', 'layers-k') };

/** A fake cloud answering get_by_key from a list, and counting creations. */
function fakeCloud(answers: unknown[]) {
  const sent: unknown[] = [];
  const waits: number[] = [];
  let creations = 0;
  const deps = {
    cloud: (r: unknown) => {
      sent.push(r);
      if ((r as { action?: string }).action !== 'get_by_key') {
        creations++;
        return Promise.resolve({ status: 'queued' });
      }
      return Promise.resolve(answers.shift());
    },
    wait: (ms: number) => {
      waits.push(ms);
      return Promise.resolve();
    },
    live: () => true,
    progress: [] as (number | null)[],
    onProgress: (p: number | null) => deps.progress.push(p),
  };
  return { deps, sent, waits, creations: () => creations };
}

describe('layer job driver', () => {
  it('creates the job only when the cloud does not know its key, then polls every 2 s', async () => {
    const c = fakeCloud([
      { status: 'not_found' },
      { status: 'running', progress: 40 },
      { status: 'succeeded', layer_result: { document: 1 } },
    ]);
    const done = await driveLayerJob(pending, c.deps);
    expect(done?.layer_result).toEqual({ document: 1 });
    expect(c.creations()).toBe(1);
    expect(c.sent[1]).toBe(pending.request);
    expect(c.waits).toEqual([POLL_MS, POLL_MS]);
    expect(c.deps.progress).toEqual([null, 40]);
  });

  it('resumes a known job without creating it again', async () => {
    const c = fakeCloud([{ status: 'queued' }, { status: 'succeeded' }]);
    await driveLayerJob(pending, c.deps);
    expect(c.creations()).toBe(0);
  });

  it.each([
    [{ status: 'failed', error: { message: '积分不足' } }, '积分不足'],
    [{ status: 'rejected' }, serviceUnavailableText],
    [{ status: 'artifact_expired', error: { message: '' } }, serviceUnavailableText],
    [{ status: 'weird' }, serviceUnavailableText],
    [null, serviceUnavailableText],
  ])('ends %j with its message', async (answer, text) => {
    await expect(driveLayerJob(pending, fakeCloud([answer]).deps)).rejects.toThrow(text);
  });

  it('stops asking once the editor is closed', async () => {
    const c = fakeCloud([{ status: 'running' }, { status: 'running' }]);
    let polls = 0;
    c.deps.live = () => polls++ < 1;
    expect(await driveLayerJob(pending, c.deps)).toBeNull();
    expect(c.sent).toHaveLength(1);
  });

  it.each([
    [{ services: [{ service: 'image_layer_decompose', available: true }] }, true],
    [{ services: [{ service: 'image_layer_decompose', available: 'yes' }] }, false],
    [{ services: [{ service: 'image_layer_edit', available: true }] }, false],
    [{}, false],
    [null, false],
  ])('offers the split for the quote %j: %s', (quote, offered) => {
    expect(offersSplit(quote)).toBe(offered);
  });
});
