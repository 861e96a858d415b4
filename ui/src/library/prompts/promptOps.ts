// What the prompt screens send: the title a save carries, and one prompt linked to many pictures.
import type { Asset } from '../../ipc/types';
import { errorText } from '../../ipc/transport';

export const ROLES = [
  { value: 'main', label: '主提示词' },
  { value: 'ref', label: '参考' },
  { value: 'desc', label: '描述' },
] as const;

export const roleLabel = (role: string): string => ROLES.find((r) => r.value === role)?.label ?? role;

/**
 * The arguments of a save. The title on screen is always sent, since a missing title clears the
 * stored one; it is null only when the user emptied the box.
 */
export function updateArgs(
  id: string,
  title: string,
  body: string,
): { id: string; title: string | null; body: string } {
  return { id, title: title.trim() === '' ? null : title, body };
}

export interface LinkFailure {
  name: string;
  error: string;
}

/**
 * Links one prompt to each picture, one after another so that the links keep the pictures'
 * order. A refused link is kept by the picture's name; the others stay.
 */
export async function linkToEach(
  assets: readonly Asset[],
  promptId: string,
  role: string,
  link: (args: { assetId: string; promptId: string; role: string }) => Promise<unknown>,
): Promise<LinkFailure[]> {
  const failures: LinkFailure[] = [];
  for (const a of assets) {
    try {
      await link({ assetId: a.id, promptId, role });
    } catch (e) {
      failures.push({ name: a.name, error: errorText(e) });
    }
  }
  return failures;
}

/** The selected pictures in the order they were picked (the selection keeps that order). */
export function inSelectionOrder(ids: Iterable<string>, assets: readonly Asset[]): Asset[] {
  const byId = new Map(assets.map((a) => [a.id, a]));
  return [...ids].flatMap((id) => byId.get(id) ?? []);
}

/**
 * The text a caption is kept as: the stored caption text, or, for a document without one, the
 * text its sections render to.
 */
export function captionText(payload: string, sections: readonly { title: string; body: string }[]): string {
  try {
    const doc = JSON.parse(payload) as { text?: unknown } | null;
    if (typeof doc?.text === 'string' && doc.text !== '') return doc.text;
  } catch {
    // An unreadable document: its sections, as far as they were read.
  }
  return sections.map((s) => `- **${s.title}**：${s.body}`).join('\n');
}

/** Keeps a caption as a "desc" prompt of its picture. */
export async function saveCaptionAsPrompt(
  asset: Pick<Asset, 'id' | 'name'>,
  text: string,
  ops: {
    create: (args: { title: string; body: string; kind: string }) => Promise<string>;
    link: (args: { assetId: string; promptId: string; role: string }) => Promise<unknown>;
  },
): Promise<void> {
  const promptId = await ops.create({ title: `${asset.name} · 反推`, body: text, kind: 'desc' });
  await ops.link({ assetId: asset.id, promptId, role: 'desc' });
}
