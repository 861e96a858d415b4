// What a card receives when its step starts: upstream outputs by port, the loop's item, note cells,
// library pictures and groups, gathered in the order the ports list them.
import { list, obj, parsePayload, str } from '../../common/payload';
import type { CanvasNode } from '../../ipc/types';
import { cellImages, cellText, readNote, type RawCell } from './notes';
import type { WorkflowDoc } from '../workflowDoc';
import type { CardInputs, ImageInput, LoopItem, WorkflowRun } from './types';

/** The canvas nodes a step may read; fetched only when a card reads a note or an output node. */
export type CanvasReader = () => Promise<CanvasNode[]>;

const IGNORED_PORTS = new Set(['signal', 'completion']);

function cellsOf(node: CanvasNode | undefined): RawCell[] {
  if (!node || node.kind !== 'note') return [];
  return readNote(node.payloadJson).cells.flat();
}

function noteText(node: CanvasNode | undefined): string {
  return str(parsePayload(node?.payloadJson ?? '')?.text) ?? '';
}

/** The item a loop is on, when `nodeId` is a loop going through its items in this run. */
function currentItem(run: WorkflowRun | null, nodeId: string): LoopItem | null {
  const loop = run?.loop;
  if (!loop?.items || loop.nodeId !== nodeId) return null;
  return loop.items[loop.index] ?? null;
}

export async function gatherInputs(
  doc: WorkflowDoc,
  run: WorkflowRun | null,
  nodeId: string,
  readCanvas: CanvasReader,
): Promise<CardInputs> {
  const node = doc.nodes.find((n) => n.id === nodeId);
  const out: CardInputs = { texts: [], images: [], imagesByPort: {}, profile: null, iteration: null };
  let canvas: Map<string, CanvasNode> | null = null;
  const canvasNode = async (id: string) => {
    canvas ??= new Map((await readCanvas()).map((n) => [n.id, n]));
    return canvas.get(id);
  };
  const addImage = (port: string, img: ImageInput) => {
    out.images.push(img);
    (out.imagesByPort[port] ??= []).push(img);
  };
  if (run?.loop?.bodyIds.includes(nodeId)) out.iteration = currentItem(run, run.loop.nodeId);

  for (const [port, refs] of Object.entries(obj(node?.inputs) ?? {})) {
    if (IGNORED_PORTS.has(port)) continue;
    const imagePort = port !== 'text' && port !== 'visual-profile';
    for (const raw of list(refs)) {
      const r = obj(raw);
      if (!r) continue;
      if (typeof r.groupId === 'string') {
        for (const a of list(r.assetIds)) if (typeof a === 'string' && a) addImage(port, { assetId: a });
        continue;
      }
      if (typeof r.assetId === 'string') {
        if (r.assetId) addImage(port, { assetId: r.assetId });
        continue;
      }
      const noteId = str(r.canvasNodeId);
      if (noteId) {
        const note = await canvasNode(noteId);
        if (r.cellId === '*text') out.texts.push(noteText(note));
        else {
          const cells = cellsOf(note).filter((c) => r.cellId === '*' || c.id === r.cellId);
          for (const c of cells) {
            if (!imagePort && cellText(c)) out.texts.push(cellText(c));
            if (imagePort) for (const a of cellImages(c)) addImage(port, { assetId: a });
          }
        }
        continue;
      }
      const from = str(r.nodeId);
      const portId = str(r.portId) ?? '';
      if (!from) continue;
      const item = currentItem(run, from);
      if (item) {
        if (imagePort) for (const a of item.assetIds) addImage(port, { assetId: a });
        else out.texts.push(item.text);
        continue;
      }
      const upstream = doc.nodes.find((n) => n.id === from);
      const value = obj(obj(upstream?.outputs)?.[portId]);
      if (!value) continue;
      if (value.type === 'text' && typeof value.text === 'string') {
        if (imagePort) for (const a of list(value.assetIds)) addImage(port, { assetId: str(a) ?? undefined });
        else out.texts.push(value.text);
      } else if (value.type === 'image') {
        const assetIds = list(value.assetIds);
        const nodeIds = list(value.nodeIds);
        const count = Math.max(assetIds.length, nodeIds.length);
        for (let i = 0; i < count; i++) {
          const img: ImageInput = {};
          const a = str(assetIds[i]);
          const n = str(nodeIds[i]);
          if (a) img.assetId = a;
          if (n) img.nodeId = n;
          // A canvas output without its asset id: the node's own asset is read, never a path.
          if (!img.assetId && n) img.assetId = (await canvasNode(n))?.assetId ?? undefined;
          if (img.assetId || img.nodeId) addImage(port, img);
        }
      } else if (value.type === 'visual-profile' && typeof value.profileId === 'string') {
        out.profile = { profileId: value.profileId, version: typeof value.version === 'number' ? value.version : 1 };
      }
    }
  }
  return out;
}

export const LOOP_LIMIT = 100;

/** A loop's items: the lines of its text (or the text whole), or its pictures; at most 100. */
export function loopItems(mode: unknown, inputs: CardInputs, whole: boolean): { items: LoopItem[]; notice?: string } {
  let items: LoopItem[];
  if (mode === 'rows') {
    const text = inputs.texts.join('\n');
    items = whole
      ? text.trim()
        ? [{ text, assetIds: [] }]
        : []
      : text
          .split('\n')
          .map((l) => l.trim())
          .filter((l) => l.length > 0)
          .map((l) => ({ text: l, assetIds: [] }));
  } else {
    items = inputs.images.flatMap((i) => (i.assetId ? [{ text: '', assetIds: [i.assetId] }] : []));
  }
  if (items.length <= LOOP_LIMIT) return { items };
  return {
    items: items.slice(0, LOOP_LIMIT),
    notice: `循环最多处理 ${LOOP_LIMIT} 项，其余 ${items.length - LOOP_LIMIT} 项未处理`,
  };
}

/** The library pictures among a card's inputs, each once, in the order they came. */
export const inputPictureIds = (inputs: CardInputs): string[] => [
  ...new Set(inputs.images.map((i) => i.assetId).filter((x): x is string => !!x)),
];
