// The instruction card that splits a picture into layers: the job's key is saved in the step before
// anything is sent, the job is always looked up by that key first (so a reload never makes a second
// one), and each layer of the result goes into the library as its own picture of the project. The
// job has no cancel: a stopped run lets it finish and ignores it.
import { str } from '../../../common/payload';
import { uuid } from '../../../common/ids';
import { getAssets } from '../../../generation/api';
import { convertFileSrc } from '../../../ipc/client';
import { layerCloudRequest, layerExport } from '../../../ipc/commands';
import { errorText } from '../../../ipc/transport';
import type { Asset } from '../../../ipc/types';
import type { LayerDocument } from '../../../layers/document';
import { flatten, loadImage } from '../../../layers/render';
import { decomposeRequest, driveLayerJob, serviceUnavailableText, type LayerPending } from '../../../layers/split';
import type { CardDriver, StepContext, StepHandle, StepOutcome, WorkflowNode } from '../types';

export const NO_PICTURE = '请先给卡片连接一张图片';

export interface LayerDeps {
  cloud: (request: unknown) => Promise<unknown>;
  exportLayer: typeof layerExport;
  asset: (id: string) => Promise<Asset | null>;
  /** The picture as PNG in base64. */
  png: (asset: Asset) => Promise<string>;
  /** The document drawn flat, as a PNG data URL. */
  flat: (doc: LayerDocument) => Promise<string>;
  newKey: () => string;
  wait: (ms: number, signal: AbortSignal) => Promise<void>;
}

async function picturePng(asset: Asset): Promise<string> {
  if (!asset.store_path) throw new Error('原素材已不存在');
  const img = await loadImage(convertFileSrc(asset.store_path));
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  c.getContext('2d')!.drawImage(img, 0, 0);
  return c.toDataURL('image/png').slice('data:image/png;base64,'.length);
}

const defaults: LayerDeps = {
  cloud: (request) => layerCloudRequest({ request }),
  exportLayer: layerExport,
  asset: async (id) => (await getAssets([id]))[0] ?? null,
  png: picturePng,
  flat: async (doc) => (await flatten(doc)).toDataURL('image/png'),
  newKey: () => `layers-${uuid()}`,
  wait: (ms, signal) =>
    new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      signal.addEventListener('abort', () => (clearTimeout(t), resolve()), { once: true });
    }),
};

const STOPPED: StepOutcome = { status: 'failed', error: '已停止' };

export const isLayerCard = (node: WorkflowNode) => node.kind === 'instruction' && node.action === 'layers';

export function layersDriver(deps: Partial<LayerDeps> = {}): CardDriver {
  const d = { ...defaults, ...deps };

  async function follow(ctx: StepContext, key: string, assetId: string): Promise<StepOutcome> {
    // The request carries the picture itself; it is made only when the cloud does not know the key.
    const placeholder = { idempotency_key: key };
    const pending: LayerPending = { userId: '', layerId: null, request: placeholder };
    let answer;
    try {
      answer = await driveLayerJob(pending, {
        cloud: async (request) => {
          if (request !== placeholder) return d.cloud(request);
          const asset = await d.asset(assetId);
          if (!asset) throw new Error('原素材已不存在');
          return d.cloud(decomposeRequest(await d.png(asset), key));
        },
        wait: (ms) => d.wait(ms, ctx.signal),
        live: () => !ctx.signal.aborted,
        onProgress: (p) => ctx.progress(p === null ? '正在拆分图层…' : `正在拆分图层… ${Math.round(p)}%`),
      });
    } catch (e) {
      return { status: 'failed', error: errorText(e) };
    }
    if (!answer) return STOPPED;
    const doc = (answer.layer_result as { document?: LayerDocument } | null)?.document;
    if (!doc || !Array.isArray(doc.layers)) return { status: 'failed', error: serviceUnavailableText };
    const assetIds: string[] = [];
    try {
      // One picture per layer, each with only that layer showing. The back end returns the picture
      // it made before for the same document, so a step picked up again makes none twice.
      for (let i = 0; i < doc.layers.length; i++) {
        if (ctx.signal.aborted) return STOPPED;
        ctx.progress(`正在导出图层 ${i + 1}/${doc.layers.length}`);
        const only: LayerDocument = { ...doc, layers: doc.layers.map((l, j) => ({ ...l, visible: j === i })) };
        const made = await d.exportLayer({
          assetId,
          document: only,
          dataUrl: await d.flat(only),
          projectId: ctx.projectId,
          workflow: true,
        });
        assetIds.push(made.id);
      }
    } catch (e) {
      return { status: 'failed', error: errorText(e) };
    }
    return { status: 'done', outputs: { image: { type: 'image', assetIds } } };
  }

  return {
    accepts: isLayerCard,
    async start(ctx) {
      const assetId = ctx.inputs.images.find((i) => i.assetId)?.assetId;
      if (!assetId) return { status: 'failed', error: NO_PICTURE };
      const key = d.newKey();
      await ctx.saveHandle({ layerKey: key, layerAssetId: assetId });
      return follow(ctx, key, assetId);
    },
    async resume(ctx, handle: StepHandle) {
      const key = str(handle.layerKey);
      const assetId = str(handle.layerAssetId);
      if (!key || !assetId) return this.start(ctx);
      return follow(ctx, key, assetId);
    },
    // The cloud job has no cancel; it runs to its end and the stopped run ignores it.
    cancel: () => Promise.resolve(),
  };
}
