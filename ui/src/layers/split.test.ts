import { describe, expect, it } from 'vitest';
import {
  decomposeRequest,
  driveLayerJob,
  editRequest,
  layerBusyText,
  offersService,
  offersSplit,
  regeneratedImage,
  regenerateBusyText,
  splitBusyText,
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

  it('regenerates a layer under the same rules: looked up first, created once, the kept request sent', async () => {
    const regen: LayerPending = {
      userId: 'u1',
      layerId: 'l2',
      request: editRequest('BBBB', '  一只猫 \n', 'layers-e'),
    };
    expect(regen.request).toMatchObject({
      service: 'image_layer_edit',
      prompt: '一只猫',
      reference_images: [{ mime: 'image/png', base64: 'BBBB' }],
      layer_options: { operation: 'edit', size: '2K' },
    });
    const c = fakeCloud([
      { status: 'not_found' },
      { status: 'succeeded', layer_result: { image: 'data:image/png;base64,iVBO' } },
    ]);
    const answer = await driveLayerJob(regen, c.deps);
    expect(c.sent[1]).toBe(regen.request);
    expect(c.creations()).toBe(1);
    expect(regeneratedImage(answer!)).toBe('data:image/png;base64,iVBO');
  });

  it.each([
    [{ image: 'data:image/jpeg;base64,/9j/' }, true],
    [{ image: 'data:image/webp;base64,UklG' }, false],
    [{ image: 'https://example.com/a.png' }, false],
    [{ document: {} }, false],
    [null, false],
  ])('takes %j as a regenerated picture: %s', (layer_result, usable) => {
    expect(regeneratedImage({ status: 'succeeded', layer_result }) !== null).toBe(usable);
  });

  it.each([
    ['image_layer_edit', { services: [{ service: 'image_layer_edit', available: true }] }, true],
    ['image_layer_edit', { services: [{ service: 'image_layer_decompose', available: true }] }, false],
  ] as const)('offers %s for the quote %j: %s', (service, quote, offered) => {
    expect(offersService(quote, service)).toBe(offered);
  });

  it('refuses a second job with the text of the running one', () => {
    expect(layerBusyText({ layerId: null })).toBe(splitBusyText);
    expect(layerBusyText({ layerId: 'l2' })).toBe(regenerateBusyText);
  });
});
