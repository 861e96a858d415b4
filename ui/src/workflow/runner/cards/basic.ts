// Instruction cards (describe, reuse) and text cards (a source of text, or a writer into a note).
import { uuid } from '../../../common/ids';
import { list, obj, parsePayload, str } from '../../../common/payload';
import {
  canvasGet,
  cancelCodexDescribe,
  codexDescribeAsset,
  listAnalysesByAsset,
  listCaptionedAssetIds,
  noteUpdate,
} from '../../../ipc/commands';
import { inputPictureIds } from '../inputs';
import { appendAxis, findCell, readNote, writeCell } from '../notes';
import type { CardDriver, Outputs, StepContext, StepOutcome } from '../types';
import { pooled, sleep } from './wait';

const DESCRIBE_WIDTH = 4;
const CAPTION_POLL_MS = 3_000;
/**
 * A describe taken up after a reload cannot be asked about: its job lives only in the back end's
 * memory, and a restart loses it. So the wait has a bound, counted from the last caption that came
 * in (or the send): a round of four per the CLI's own limit of 180 s, plus a generous grace.
 */
export const DESCRIBE_ROUND_MS = 4 * 60_000;
export const DESCRIBE_GRACE_MS = 10 * 60_000;
export const DESCRIBE_LOST = '图片反推迟迟没有结果，可能已因程序重启而中断，请点击“继续”重新反推';

function describedOutputs(assetIds: string[], captions: string[]): Outputs {
  return {
    text: { type: 'text', text: captions.filter((c) => c).join('\n\n'), assetIds },
    image: { type: 'image', assetIds },
  };
}

/** The newest caption of a picture written at or after `since` (milliseconds), with its time. */
async function captionSince(assetId: string, since: number): Promise<{ payload: string; at: number } | null> {
  const rows = await listAnalysesByAsset(assetId);
  const fresh = rows
    .filter((r) => r.kind === 'caption' && (r.created_at ?? 0) * 1000 >= since - 1000)
    .sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0));
  return fresh.length > 0 ? { payload: fresh[0].payload, at: (fresh[0].created_at ?? 0) * 1000 } : null;
}

const describeJobIds = (handle: Record<string, unknown>) =>
  list(handle.describeJobIds).filter((x): x is string => typeof x === 'string');

const captionText = (payload: string) => {
  const p = parsePayload(payload);
  return str(p?.text) ?? str(p?.caption) ?? payload;
};

export const describeDriver: CardDriver = {
  accepts: (n) => n.kind === 'instruction' && (n.action ?? 'describe') === 'describe',
  async start(ctx) {
    const all = inputPictureIds(ctx.inputs);
    // Pictures that already have a caption are passed over unless the card says to write anew.
    const captioned = ctx.node.overwriteDescribe === true ? new Set<string>() : new Set(await listCaptionedAssetIds());
    const todo = all.filter((a) => !captioned.has(a));
    const jobIds = todo.map(() => uuid());
    await ctx.saveHandle({ describeJobIds: jobIds, assetIds: todo, sentAt: Date.now() });
    const instruction = str(ctx.node.prompt) || null;
    const provider = str(ctx.node.provider) || null;
    const captions = await pooled(todo, DESCRIBE_WIDTH, async (assetId, i) => {
      // The reply names the stored caption; its text is read back from it.
      const analysisId = await codexDescribeAsset({ assetId, instruction, provider, jobId: jobIds[i] });
      const row = (await listAnalysesByAsset(assetId)).find((r) => r.id === analysisId);
      return row ? captionText(row.payload) : '';
    });
    return { status: 'done', outputs: describedOutputs(all, captions) };
  },
  async resume(ctx, handle) {
    // Never sent twice: the step ends when every picture has a caption newer than the step.
    const todo = list(handle.assetIds).filter((x): x is string => typeof x === 'string');
    const since = typeof handle.sentAt === 'number' ? handle.sentAt : 0;
    for (;;) {
      const found = await Promise.all(todo.map((a) => captionSince(a, since)));
      if (found.every((c) => c !== null))
        return {
          status: 'done',
          outputs: describedOutputs(
            inputPictureIds(ctx.inputs),
            found.map((c) => captionText(c?.payload ?? '')),
          ),
        };
      const missing = found.filter((c) => c === null).length;
      const lastSign = Math.max(since, ...found.map((c) => c?.at ?? 0));
      const deadline = lastSign + Math.ceil(missing / DESCRIBE_WIDTH) * DESCRIBE_ROUND_MS + DESCRIBE_GRACE_MS;
      if (Date.now() >= deadline) {
        // Should a describe still be alive somewhere, its late caption must not pass for the redo's.
        await Promise.allSettled(describeJobIds(handle).map((j) => cancelCodexDescribe(j)));
        return { status: 'failed', error: DESCRIBE_LOST };
      }
      await sleep(CAPTION_POLL_MS, ctx.signal);
    }
  },
  async cancel(_ctx, handle) {
    await Promise.all(describeJobIds(handle).map((j) => cancelCodexDescribe(j)));
  },
};

function passOn(ctx: StepContext): StepOutcome {
  const assetIds = inputPictureIds(ctx.inputs);
  const nodeIds = ctx.inputs.images.map((i) => i.nodeId).filter((x): x is string => !!x);
  const texts = ctx.inputs.texts;
  const outputs: Outputs = {};
  if (texts.length > 0) outputs.text = { type: 'text', text: texts.join('\n\n') };
  if (assetIds.length > 0 || nodeIds.length > 0)
    outputs.image = { type: 'image', assetIds, ...(nodeIds.length > 0 ? { nodeIds } : {}) };
  return { status: 'done', outputs };
}

export const reuseDriver: CardDriver = {
  accepts: (n) => n.kind === 'instruction' && n.action === 'reuse',
  start: (ctx) => Promise.resolve(passOn(ctx)),
  resume: (ctx) => Promise.resolve(passOn(ctx)),
  cancel: () => Promise.resolve(),
};

const ids = (v: unknown) => list(v).filter((x): x is string => typeof x === 'string');

async function writeIntoNote(ctx: StepContext, claimedBefore: string[] = []): Promise<StepOutcome> {
  const target = obj(ctx.node.textTarget);
  const noteId = str(target?.nodeId) ?? '';
  const cellId = str(target?.cellId) ?? '';
  const snap = await canvasGet(ctx.projectId);
  const note = snap.nodes.find((n) => n.id === noteId && n.kind === 'note' && n.hiddenAt === null);
  if (!note) return { status: 'failed', error: '要写入的便签已不存在' };
  let payload = readNote(note.payloadJson);
  const text = ctx.inputs.texts.join('\n');
  const assetIds = inputPictureIds(ctx.inputs);
  let at = findCell(payload, cellId);
  if (!at) return { status: 'failed', error: '要写入的便签单元格已不存在' };
  const axis = str(target?.appendAxis);
  const again = claimedBefore.length > 0 ? findCell(payload, claimedBefore[0]) : null;
  if ((axis === 'row' || axis === 'column') && again) {
    // Taken up after a reload: the cells claimed then are written, no new row is added.
    at = axis === 'row' ? { r: again.r, c: at.c } : { r: at.r, c: again.c };
  } else if (axis === 'row' || axis === 'column') {
    // Each write takes a new row (or column) and claims its cells for this card.
    const grown = appendAxis(payload, axis, uuid);
    payload = grown.note;
    const claimed = grown.ids;
    at = axis === 'row' ? { r: payload.cells.length - 1, c: at.c } : { r: at.r, c: payload.cells[0].length - 1 };
    const offset = typeof target?.axisOffset === 'number' ? target.axisOffset : 0;
    await ctx.saveHandle(
      { noteId, cellIds: claimed },
      {
        textTarget: {
          ...target,
          cellIds: [...ids(target?.cellIds), ...claimed],
          axisOffset: offset + 1,
        },
      },
    );
  }
  payload = writeCell(payload, at, text, assetIds);
  await noteUpdate(noteId, JSON.stringify(payload));
  return {
    status: 'done',
    outputs: { text: { type: 'text', text, ...(assetIds.length ? { assetIds } : {}) } },
    resultNodeIds: [noteId],
  };
}

function textOut(ctx: StepContext): StepOutcome {
  return { status: 'done', outputs: { text: { type: 'text', text: str(ctx.node.prompt) ?? '' } } };
}

export const textDriver: CardDriver = {
  accepts: (n) => n.kind === 'text',
  start: (ctx) => (typeof ctx.node.textSource === 'string' ? Promise.resolve(textOut(ctx)) : writeIntoNote(ctx)),
  // A note write is whole: writing it again into the same cells leaves the same note.
  resume: (ctx, handle) =>
    typeof ctx.node.textSource === 'string' ? Promise.resolve(textOut(ctx)) : writeIntoNote(ctx, ids(handle.cellIds)),
  cancel: () => Promise.resolve(),
};
