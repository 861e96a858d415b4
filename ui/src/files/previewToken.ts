// A token belongs to the preview it came with, and that preview to the choices it was made for
// (folder, 包含子文件夹, parent folder). Once a choice changes, the token is gone; an answer that
// arrives for choices no longer current is dropped rather than shown under the new ones.
export interface Held<K, P> {
  key: K;
  plan: P;
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The held preview if it still fits the current choices, else null. */
export function current<K, P>(choices: K, held: Held<K, P> | null): Held<K, P> | null {
  return held && same(held.key, choices) ? held : null;
}

/** The token to apply with, only for the current choices. */
export function tokenFor<K, P extends { token: string }>(choices: K, held: Held<K, P> | null): string | null {
  return current(choices, held)?.plan.token ?? null;
}

/** Keeps an arriving preview only when it was made for the choices now current. */
export function arrive<K, P>(choices: K, before: Held<K, P> | null, arrived: Held<K, P>): Held<K, P> | null {
  return same(arrived.key, choices) ? arrived : before;
}

export const RESTORABLE = new Set(['import', 'relink']);

export function restorableCount(items: { action: string }[]): number {
  return items.filter((i) => RESTORABLE.has(i.action)).length;
}

/** The restore's refusal of a token whose files or records changed since the preview. */
export const STALE_TOKEN = '文件或本机记录已变化，请重新预览后恢复';
