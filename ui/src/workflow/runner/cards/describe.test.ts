import { afterEach, describe, expect, it, vi } from 'vitest';
import { installTestBackend } from '../../../common/testBackend';
import type { StepContext, StepOutcome } from '../types';
import { DESCRIBE_GRACE_MS, DESCRIBE_LOST, DESCRIBE_ROUND_MS, describeDriver } from './basic';

const SENT = Date.UTC(2026, 0, 1, 8);
const MINUTE = 60_000;

/** A describe of pictures a and b taken up after a reload; `arrivals` says when each caption lands. */
function takenUp(arrivals: Record<string, number>) {
  vi.useFakeTimers({ now: SENT, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  const caption = (assetId: string, at: number, text: string) => ({
    id: `${assetId}-${at}`,
    asset_id: assetId,
    kind: 'caption',
    payload: JSON.stringify({ schema_version: 1, text }),
    provider: 'codex',
    created_at: Math.floor(at / 1000),
  });
  const b = installTestBackend({
    list_analyses_by_asset: ({ assetId }) => {
      const id = assetId as string;
      // Every picture had a caption long before this describe; it must not count.
      const rows = [caption(id, SENT - 60 * MINUTE, '旧的')];
      const at = arrivals[id];
      if (at !== undefined && SENT + at * MINUTE <= Date.now()) rows.push(caption(id, SENT + at * MINUTE, `新的${id}`));
      return rows;
    },
    cancel_codex_describe: () => null,
  });
  const ctx: StepContext = {
    projectId: 'p',
    run: { id: 'r', threadId: 't' },
    node: { id: 'd', kind: 'instruction', action: 'describe' },
    inputs: {
      texts: [],
      images: [{ assetId: 'a' }, { assetId: 'b' }],
      imagesByPort: {},
      profile: null,
      iteration: null,
    },
    isolatedSession: false,
    saveHandle: () => Promise.resolve(),
    progress: () => undefined,
    signal: new AbortController().signal,
    doc: () => ({ schema_version: 1, nodes: [] }),
  };
  const state: { outcome: StepOutcome | null } = { outcome: null };
  void describeDriver
    .resume(ctx, { describeJobIds: ['ja', 'jb'], assetIds: ['a', 'b'], sentAt: SENT })
    .then((o) => (state.outcome = o));
  return { b, state };
}

describe('a describe taken up after a reload', () => {
  afterEach(() => vi.useRealTimers());

  const bound = (DESCRIBE_ROUND_MS + DESCRIBE_GRACE_MS) / MINUTE;

  it('gives up with a clear reason once no caption came for too long, cancelling what it saved', async () => {
    const { b, state } = takenUp({});
    await vi.advanceTimersByTimeAsync((bound - 0.5) * MINUTE);
    expect(state.outcome).toBeNull();
    await vi.advanceTimersByTimeAsync(MINUTE);
    expect(state.outcome).toEqual({ status: 'failed', error: DESCRIBE_LOST });
    expect(b.argsOf('cancel_codex_describe')).toEqual([{ jobId: 'ja' }, { jobId: 'jb' }]);
    // Never described a second time by itself: that is for 继续.
    expect(b.argsOf('codex_describe_asset')).toEqual([]);
  });

  it.each([
    ['both land in time', { a: 1, b: 2 }, 3],
    // The first caption shows the describe is alive: the bound counts again from it.
    ['the second lands after the first bound, the first within it', { a: bound - 1, b: bound + 5 }, bound + 6],
  ])('ends done with the new captions when %s', async (_, arrivals, after) => {
    const { b, state } = takenUp(arrivals);
    await vi.advanceTimersByTimeAsync(after * MINUTE);
    expect(state.outcome).toEqual({
      status: 'done',
      outputs: {
        text: { type: 'text', text: '新的a\n\n新的b', assetIds: ['a', 'b'] },
        image: { type: 'image', assetIds: ['a', 'b'] },
      },
    });
    expect(b.argsOf('cancel_codex_describe')).toEqual([]);
  });
});
