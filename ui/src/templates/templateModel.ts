// Workflow templates as the 模板库 page handles them: a safe read of a stored document, the
// revisions a save or an import must carry, and the reading of an imported file.
import { ulid } from '../common/ids';

export type TemplateDoc = Record<string, unknown>;

export interface TemplateMeta {
  id: string;
  name: string;
  description: string;
  revision: number;
  steps: number;
  inputs: number;
  outputs: number;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const count = (v: unknown) => (Array.isArray(v) ? v.length : 0);

/** What the list shows of a document; texts from outside stay plain text. */
export function templateMeta(doc: TemplateDoc): TemplateMeta {
  const plan = (doc.plan ?? {}) as Record<string, unknown>;
  return {
    id: text(doc.id),
    name: text(doc.name),
    description: text(doc.description),
    revision: typeof doc.revision === 'number' ? doc.revision : 0,
    steps: count(plan.nodes),
    inputs: count(doc.inputs),
    outputs: count(doc.outputs),
  };
}

/** The document with a new name and description, to be saved from the revision it holds. */
export function withEdits(doc: TemplateDoc, name: string, description: string): TemplateDoc {
  return { ...doc, name, description };
}

/** A save: the document carries the revision it was read at, and expects the store to hold it. */
export const saveArgs = (doc: TemplateDoc) => ({ document: doc, expectedRevision: templateMeta(doc).revision });

export const TEMPLATE_FILE_MAX = 32_000_000;

/** Reads an imported file as one template document; the page reports the thrown text. */
export async function readTemplateFile(file: Blob): Promise<TemplateDoc> {
  if (file.size > TEMPLATE_FILE_MAX) throw new Error('流程数据包超过 32 MB，请减少携带的素材');
  let doc: unknown;
  try {
    doc = JSON.parse(await file.text());
  } catch {
    throw new Error('无法读取流程文件，请选择 Quorvelle 导出的 .json 流程');
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc) || typeof (doc as TemplateDoc).id !== 'string')
    throw new Error('无法读取流程文件，请选择 Quorvelle 导出的 .json 流程');
  return doc as TemplateDoc;
}

/**
 * An imported document saved over the stored one of its id (the stored revision, 0 when new),
 * or as a copy under a fresh id.
 */
export function importAs(
  doc: TemplateDoc,
  stored: ReadonlyMap<string, number>,
  mode: 'replace' | 'copy',
  newId: () => string = ulid,
): TemplateDoc {
  if (mode === 'copy') return { ...doc, id: `tpl-${newId()}`, revision: 0 };
  return { ...doc, revision: stored.get(text(doc.id)) ?? 0 };
}

const RASTER_DATA_URL = /^data:image\/(png|jpeg|gif|webp|bmp|avif);base64,[A-Za-z0-9+/=]+$/;

/** The pictures a template carries with its inputs: raster data URLs only, never a link or SVG. */
export function templatePictures(doc: TemplateDoc, max = 4): string[] {
  const out: string[] = [];
  for (const input of Array.isArray(doc.inputs) ? doc.inputs : []) {
    const images = (input as { content?: { images?: unknown } } | null)?.content?.images;
    for (const image of Array.isArray(images) ? images : []) {
      const url = (image as { dataUrl?: unknown } | null)?.dataUrl;
      if (typeof url === 'string' && RASTER_DATA_URL.test(url)) out.push(url);
      if (out.length >= max) return out;
    }
  }
  return out;
}
