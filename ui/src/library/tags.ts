// Tags are replaced per source, so adding to an asset's manual tags sends them all again.
import type { AssetTag } from '../ipc/types';

export type SettableSource = 'manual' | 'auto';

/** The names of an asset's tags of one source, in their order. */
export function tagNames(tags: readonly AssetTag[], source: string): string[] {
  return tags.filter((t) => t.source === source).map((t) => t.name);
}

/** The manual tags after adding `added`: the held ones first, then the new names not held yet. */
export function withManualTags(tags: readonly AssetTag[], added: readonly string[]): string[] {
  const manual = tagNames(tags, 'manual');
  return [...manual, ...added.filter((n) => !manual.includes(n))];
}
