// The generation engines' limits as the back end declares them, asked once and kept: the prompt
// cards offer and pre-check requests against them, so a refusal shows before a round trip with
// the back end's own text.
import { generationEngineLimits } from '../ipc/commands';
import type { GenerationEngineLimits } from '../ipc/types';

let kept: GenerationEngineLimits | null = null;
let asking: Promise<GenerationEngineLimits> | null = null;

/** Asks the back end once; a failed ask is asked again by the next caller. */
export function loadEngineLimits(): Promise<GenerationEngineLimits> {
  if (kept) return Promise.resolve(kept);
  asking ??= generationEngineLimits().then(
    (limits) => (kept = limits),
    (e: unknown) => {
      asking = null;
      throw e;
    },
  );
  return asking;
}

/** The limits; the generation screens are opened only once they are loaded. */
export function engineLimits(): GenerationEngineLimits {
  if (!kept) throw new Error('生成引擎的限制尚未载入');
  return kept;
}

/** For tests, which feed the back end's reply in directly. */
export function setEngineLimits(limits: GenerationEngineLimits | null): void {
  kept = limits;
  asking = null;
}

/** A refusal text with its "{name}" placeholders filled in. */
export const fillText = (text: string, values: Record<string, number | string>): string =>
  text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
