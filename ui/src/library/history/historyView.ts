// What the generation record shows of each turn: the texts that differ, the options set, and the
// references with the "标注" section of an annotation kept for the turn.
import type { PackForCanvas } from '../../common/packHandoff';
import type { AssetWithCaption, GenerationSessionDetails, SessionTurn } from '../../ipc/types';

export interface TurnView {
  key: string;
  prompt: string;
  /** Shown only where they differ from the prompt. */
  applied: string | null;
  raw: string | null;
  facts: string[];
  images: string[];
  references: { name: string; path: string | null; annotation: string | null }[];
}

const annotationOf = (a: AssetWithCaption) => a.sections?.find((s) => s.title === '标注')?.body ?? null;

function options(o: Record<string, unknown> | null | undefined): string[] {
  if (!o) return [];
  return Object.entries(o)
    .filter(([, v]) => v !== null && v !== undefined && typeof v !== 'object')
    .map(([k, v]) => `${k}: ${String(v)}`);
}

export function turnView(t: SessionTurn, i: number): TurnView {
  const differs = (s: string | null) => (s !== null && s !== '' && s !== t.prompt ? s : null);
  const refs = t.ref_assets ?? [];
  const paths = t.references ?? [];
  return {
    key: t.turn_key ?? t.submit_id ?? `turn-${i}`,
    prompt: t.prompt,
    applied: differs(t.applied_prompt),
    raw: differs(t.prompt_raw),
    facts: [t.provider, t.media, t.ratio, ...options(t.video_options)].filter((x): x is string => !!x),
    images: t.images,
    references:
      refs.length > 0
        ? refs.map((a) => ({ name: a.name, path: a.thumb_path ?? a.store_path, annotation: annotationOf(a) }))
        : paths.map((p) => ({ name: p.split('/').pop() ?? p, path: p, annotation: null })),
  };
}

/** An empty record of a picture that was generated means its session is in another project. */
export function emptyText(h: GenerationSessionDetails, generated: boolean): string | null {
  if (h.turns.length > 0) return null;
  return generated ? '这张图片的生成记录不在当前项目中' : '没有生成记录';
}

/**
 * A turn loaded back onto a canvas: its prompt, with its references in their order. Library
 * pictures become cards linked into the prompt card; a marked-up picture kept aside ("anno:")
 * has no row, so it is a reference of the card only. Paths the back end found no record for are
 * left out.
 */
export function turnToPack(t: SessionTurn, projectId: string): PackForCanvas {
  const byPath = new Map((t.ref_assets ?? []).map((a) => [a.store_path, a]));
  const pack: PackForCanvas & { loose: NonNullable<PackForCanvas['loose']> } = {
    projectId,
    prompt: t.prompt,
    references: [],
    loose: [],
    ratio: t.ratio,
    provider: t.provider,
  };
  for (const path of t.references ?? []) {
    const a = byPath.get(path);
    if (!a) continue;
    const ref = { name: a.name, width: a.width, height: a.height };
    if (a.id.startsWith('anno:')) pack.loose.push({ ...ref, path });
    else if (!pack.references.some((r) => r.id === a.id)) pack.references.push({ ...ref, id: a.id });
  }
  return pack;
}
