import { describe, expect, it } from 'vitest';
import type { Asset } from '../../../ipc/types';
import type { LayerDocument } from '../../../layers/document';
import type { StepContext, StepHandle } from '../types';
import { layersDriver, NO_PICTURE } from './layers';

const layer = (id: string, visible = true) => ({
  id,
  name: id,
  background: id === 'bg',
  visible,
  x: 0,
  y: 0,
  width: 10,
  height: 10,
  opacity: 1,
});
const split: LayerDocument = {
  schemaVersion: 1,
  width: 10,
  height: 10,
  layers: [layer('bg'), layer('人物', false), layer('字')],
};

function harness(answers: unknown[], images = [{ assetId: 'pic' }]) {
  const log: string[] = [];
  const exported: { visible: string[]; projectId: unknown; workflow: unknown }[] = [];
  const abort = new AbortController();
  const ctx: StepContext = {
    projectId: 'p',
    run: { id: 'r', threadId: 't' },
    node: { id: 'L', kind: 'instruction', action: 'layers' },
    inputs: { texts: [], images, imagesByPort: {}, profile: null, iteration: null },
    isolatedSession: false,
    saveHandle: (h: StepHandle) => {
      log.push(`save ${JSON.stringify(h)}`);
      return Promise.resolve();
    },
    progress: () => undefined,
    signal: abort.signal,
    doc: () => ({ schema_version: 1, nodes: [] }),
  };
  const driver = layersDriver({
    newKey: () => 'layers-k1',
    wait: () => {
      log.push('wait');
      return Promise.resolve();
    },
    asset: (id) => Promise.resolve({ id, store_path: '/x.png' } as Asset),
    png: () => Promise.resolve('PNG'),
    flat: () => Promise.resolve('data:image/png;base64,AAAA'),
    cloud: (request) => {
      const r = request as Record<string, unknown>;
      log.push(r.action === 'get_by_key' ? `get ${String(r.idempotency_key)}` : `create ${String(r.idempotency_key)}`);
      const next = answers.shift();
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
    },
    exportLayer: (args) => {
      const doc = args.document as LayerDocument;
      exported.push({
        visible: doc.layers.filter((l) => l.visible).map((l) => l.id),
        projectId: args.projectId,
        workflow: args.workflow,
      });
      return Promise.resolve({ id: `asset-${exported.length}` } as Asset);
    },
  });
  return { driver, ctx, log, exported, abort };
}

const succeeded = { status: 'succeeded', layer_result: { document: split } };

describe('the layer-splitting card', () => {
  it('saves the key, creates the job only when the cloud does not know it, and exports each layer alone', async () => {
    const h = harness([{ status: 'not_found' }, { status: 'queued' }, { status: 'running', progress: 40 }, succeeded]);
    expect(await h.driver.start(h.ctx)).toEqual({
      status: 'done',
      outputs: { image: { type: 'image', assetIds: ['asset-1', 'asset-2', 'asset-3'] } },
    });
    expect(h.log).toEqual([
      'save {"layerKey":"layers-k1","layerAssetId":"pic"}',
      'get layers-k1',
      'create layers-k1',
      'wait',
      'get layers-k1',
      'wait',
      'get layers-k1',
    ]);
    expect(h.exported).toEqual([
      { visible: ['bg'], projectId: 'p', workflow: true },
      { visible: ['人物'], projectId: 'p', workflow: true },
      { visible: ['字'], projectId: 'p', workflow: true },
    ]);
  });

  it('picks a job up by its saved key and never creates it again', async () => {
    const h = harness([{ status: 'running' }, succeeded]);
    const out = await h.driver.resume(h.ctx, { layerKey: 'layers-old', layerAssetId: 'pic' });
    expect(out.status).toBe('done');
    expect(h.log.filter((l) => l.startsWith('create') || l.startsWith('save'))).toEqual([]);
    expect(h.log.filter((l) => l.startsWith('get'))).toEqual(['get layers-old', 'get layers-old']);
  });

  it.each<[string, unknown[], string]>([
    ['the job failed', [{ status: 'failed', error: { message: '积分不足' } }], '积分不足'],
    ['the call failed', [new Error('cloud: 分层任务请求失败')], 'cloud: 分层任务请求失败'],
    [
      'the answer had no document',
      [{ status: 'succeeded', layer_result: {} }],
      '分层服务暂不可用，请检查登录、积分与服务配置',
    ],
  ])('fails with the reason when %s', async (_name, answers, error) => {
    const h = harness(answers);
    expect(await h.driver.start(h.ctx)).toEqual({ status: 'failed', error });
    expect(h.exported).toEqual([]);
  });

  it('refuses a card without a picture before saving anything', async () => {
    const h = harness([], []);
    expect(await h.driver.start(h.ctx)).toEqual({ status: 'failed', error: NO_PICTURE });
    expect(h.log).toEqual([]);
  });
});
