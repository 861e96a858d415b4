// The layer editor's cloud jobs: a split of the picture, a layer's regeneration and its text
// recognition. Each is kept in the record before it is sent, followed while the editor is open,
// and taken up again where it was when the editor opens on a record that holds one.
import { useEffect, useEffectEvent, useRef } from 'react';
import { cloudAuthSnapshot, layerCloudRequest, layerTextRequest } from '../ipc/commands';
import { convertFileSrc } from '../ipc/client';
import { errorText } from '../ipc/transport';
import type { Asset } from '../ipc/types';
import type { Layer, LayerDocument } from './document';
import { updateLayer } from './edit';
import { loadImage, recognitionJpeg } from './render';
import {
  decomposeRequest,
  driveLayerJob,
  editRequest,
  JobEndedError,
  layerBusyText,
  offersService,
  regeneratedImage,
  serviceUnavailableText,
  type LayerPending,
  type LayerRequest,
  type LayerService,
} from './split';
import { newText } from './text';
import { driveTextJob, textBusyText, textImage, type TextPending } from './textJob';
import type { LayerRecord } from './useLayerDocument';

/** Pictures whose layer job (a split or a regeneration) this page is following now. */
const splitting = new Set<string>();
/** Pictures whose text recognition this page is following now. */
const recognising = new Set<string>();

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export interface LayerStatus {
  text: string;
  busy: boolean;
  error?: boolean;
  progress?: number | null;
}

/** A picture as PNG in base64, as the layer services take it. */
async function picturePng(src: string): Promise<string> {
  const png = 'data:image/png;base64,';
  if (src.startsWith(png)) return src.slice(png.length);
  const img = await loadImage(src);
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  c.getContext('2d')!.drawImage(img, 0, 0);
  return c.toDataURL('image/png').slice('data:image/png;base64,'.length);
}

async function signedInUser() {
  const userId = (await cloudAuthSnapshot()).user_id;
  if (!userId) throw new Error('请先登录 Quorvelle Cloud');
  return userId;
}

export function useLayerJobs(
  asset: Asset,
  record: LayerRecord,
  fonts: { current: string[] },
  setStatus: (s: LayerStatus | null) => void,
  setSelected: (id: string | null) => void,
) {
  const { baseRef, stateNow, apply, replace, settle, keep, loaded, forget } = record;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const failed = (e: unknown) => setStatus({ text: errorText(e), busy: false, error: true });

  const follow = async (pending: LayerPending) => {
    const regen = pending.layerId != null;
    const label = regen ? '正在重新生成图层…' : '正在拆分图层…';
    const text = (progress: number | null) => (progress === null ? label : `${label} ${Math.round(progress)}%`);
    splitting.add(asset.id);
    setStatus({ text: text(null), busy: true, progress: null });
    try {
      const answer = await driveLayerJob(pending, {
        cloud: (request) => layerCloudRequest({ request }),
        wait,
        live: () => alive.current,
        onProgress: (progress) => alive.current && setStatus({ text: text(progress), busy: true, progress }),
      });
      if (!answer) return;
      if (regen) {
        const image = regeneratedImage(answer);
        if (!image) throw new JobEndedError(serviceUnavailableText);
        if (!stateNow.current.doc?.layers.some((l) => l.id === pending.layerId)) {
          throw new JobEndedError('原图层已删除，重新生成的图片未使用');
        }
        forget('pending');
        apply((d) => updateLayer(d, pending.layerId!, { dataUrl: image }));
        setStatus({ text: '图层已重新生成', busy: false });
        return;
      }
      const next = (answer.layer_result as { document?: LayerDocument } | null)?.document;
      if (!next) throw new JobEndedError(serviceUnavailableText);
      forget('pending');
      replace(next);
      setSelected(null);
      setStatus({ text: '拆分完成', busy: false });
    } catch (e) {
      // The job is over: its request is dropped so that a new one can start.
      if (e instanceof JobEndedError) settle('pending');
      if (alive.current) failed(e);
    } finally {
      splitting.delete(asset.id);
    }
  };

  const followText = async (pending: TextPending) => {
    recognising.add(asset.id);
    setStatus({ text: '正在识别文字…', busy: true, progress: null });
    try {
      const found = await driveTextJob(pending, {
        cloud: (request) => layerTextRequest({ request }),
        wait,
        live: () => alive.current,
      });
      if (!found) return;
      const layer = stateNow.current.doc?.layers.find((l) => l.id === pending.layerId);
      if (!layer) throw new JobEndedError('原图层已删除，识别出的文字未使用');
      forget('textPending');
      // The layer keeps its box and shows the recognised text; its picture stays for 恢复原图片层.
      apply((d) =>
        updateLayer(d, layer.id, { text: { ...newText(layer, fonts.current), ...found }, textBackup: null }),
      );
      setSelected(layer.id);
      setStatus({ text: '文字识别完成，图层已转为文字', busy: false });
    } catch (e) {
      if (e instanceof JobEndedError) settle('textPending');
      if (alive.current) failed(e);
    } finally {
      recognising.delete(asset.id);
    }
  };

  // A job that was sent before goes on where it was, never sent anew.
  const resume = useEffectEvent(() => {
    const pending = baseRef.current.pending as LayerPending | null | undefined;
    if (pending && !splitting.has(asset.id)) void follow(pending);
    const textPending = baseRef.current.textPending as TextPending | null | undefined;
    if (textPending && !recognising.has(asset.id)) void followText(textPending);
  });
  useEffect(() => {
    if (loaded && loaded.error === null) resume();
  }, [loaded]);

  /** Whether another cloud job of this picture runs (and says so); one kept but not followed goes on. */
  const jobBusy = (layerId: string | null): boolean => {
    const pending = baseRef.current.pending as LayerPending | null | undefined;
    const textPending = baseRef.current.textPending as TextPending | null | undefined;
    if (recognising.has(asset.id) || splitting.has(asset.id)) {
      setStatus({
        text: recognising.has(asset.id) ? textBusyText : layerBusyText(pending ?? { layerId }),
        busy: false,
        error: true,
      });
      return true;
    }
    if (pending) void follow(pending);
    else if (textPending) void followText(textPending);
    return Boolean(pending || textPending);
  };

  const startLayerJob = async (
    service: LayerService,
    layerId: string | null,
    request: (key: string) => Promise<LayerRequest>,
  ) => {
    if (jobBusy(layerId)) return;
    splitting.add(asset.id);
    let pending: LayerPending;
    try {
      setStatus({ text: layerId ? '正在准备重新生成…' : '正在准备拆分…', busy: true });
      if (!offersService(await layerCloudRequest({ request: { action: 'layer_quote' } }), service)) {
        throw new Error(serviceUnavailableText);
      }
      const userId = await signedInUser();
      pending = { userId, layerId, request: await request(`layers-${crypto.randomUUID()}`) };
      await keep({ ...baseRef.current, pending });
    } catch (e) {
      splitting.delete(asset.id);
      failed(e);
      return;
    }
    await follow(pending);
  };

  const startSplit = () =>
    startLayerJob('image_layer_decompose', null, async (key) => {
      if (!asset.store_path) throw new Error('原素材已不存在');
      return decomposeRequest(await picturePng(convertFileSrc(asset.store_path)), key);
    });

  const startRegenerate = (layer: Layer, prompt: string) => {
    if (!prompt.trim()) {
      setStatus({ text: '请先写下重新生成的描述', busy: false, error: true });
      return;
    }
    if (!layer.dataUrl) return;
    const src = layer.dataUrl;
    void startLayerJob('image_layer_edit', layer.id, async (key) => editRequest(await picturePng(src), prompt, key));
  };

  const startRecognition = async (layer: Layer) => {
    if (layer.background || layer.text || jobBusy(layer.id)) return;
    recognising.add(asset.id);
    let pending: TextPending;
    try {
      setStatus({ text: '正在准备文字识别…', busy: true });
      const image = textImage(await recognitionJpeg(layer));
      const userId = await signedInUser();
      pending = {
        allowCreate: true,
        idempotencyKey: `layer-text-${crypto.randomUUID()}`,
        userId,
        layerId: layer.id,
        image,
      };
      await keep({ ...baseRef.current, textPending: pending });
    } catch (e) {
      recognising.delete(asset.id);
      failed(e);
      return;
    }
    await followText(pending);
  };

  return { startSplit, startRegenerate, startRecognition };
}
