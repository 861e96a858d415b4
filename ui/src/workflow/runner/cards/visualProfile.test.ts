import { describe, expect, it } from 'vitest';
import type { VisualProfileSummary } from '../../../ipc/types';
import type { CardInputs, StepContext, StepHandle, StepOutcome } from '../types';
import { AWAITING_CONFIRMATION, EXTRACTION_LOST, NO_PROFILE_NAME, visualProfileDriver } from './visualProfile';

const SENT = 1_700_000_000_000;
const summary = (id: string, version: number, status: string, createdAt: number) =>
  ({ id, version, status, createdAt, folderId: 'workflow:p:vp' }) as VisualProfileSummary;

function harness(o: {
  name?: string;
  images?: string[];
  list?: VisualProfileSummary[];
  extract?: () => Promise<{ id: string; version: number; status?: string }>;
}) {
  const log: string[] = [];
  const abort = new AbortController();
  const inputs: CardInputs = {
    texts: ['来自上游的要求'],
    images: (o.images ?? ['b', 'a', 'b']).map((assetId) => ({ assetId })),
    imagesByPort: {},
    profile: null,
    iteration: null,
  };
  const ctx: StepContext = {
    projectId: 'p',
    run: { id: 'r', threadId: 't' },
    node: { id: 'vp', kind: 'visual-profile', profileName: o.name ?? '品牌', prompt: '暖光' },
    inputs,
    isolatedSession: false,
    saveHandle: (h: StepHandle) => {
      log.push(`save ${JSON.stringify(h)}`);
      return Promise.resolve();
    },
    progress: () => undefined,
    signal: abort.signal,
    doc: () => ({ schema_version: 1, nodes: [] }),
  };
  const driver = visualProfileDriver({
    now: () => SENT,
    list: (folderId) => {
      log.push(`list ${folderId}`);
      return Promise.resolve(o.list ?? []);
    },
    calls: {
      preview: (ids) => {
        log.push(`preview ${ids.join(',')}`);
        return Promise.resolve(['a']);
      },
      describe: (id) => {
        log.push(`describe ${id}`);
        return Promise.resolve(null);
      },
      extract: (args) => {
        log.push(
          `extract ${args.scopeKey} ${args.name} ${args.assetIds.join(',')} ${JSON.stringify(args.requirements)}`,
        );
        return o.extract ? o.extract() : Promise.resolve({ id: 'vp-1', version: 3, status: 'draft' });
      },
    },
  });
  return { driver, ctx, log, abort };
}

const HANDLE = { profileScope: 'p:vp', sentAt: SENT };

describe('the visual-profile card', () => {
  it('saves its scope first, extracts each picture once under it, then waits on the draft', async () => {
    const h = harness({});
    expect(await h.driver.start(h.ctx)).toEqual({ status: 'waiting', reason: AWAITING_CONFIRMATION });
    expect(h.log).toEqual([
      `save ${JSON.stringify(HANDLE)}`,
      'preview b,a',
      'describe a',
      'extract p:vp 品牌 b,a "暖光\\n\\n来自上游的要求"',
      `save ${JSON.stringify({ ...HANDLE, profileId: 'vp-1', version: 3 })}`,
    ]);
  });

  it('sends at most the 500 pictures the back end takes', async () => {
    const many = Array.from({ length: 620 }, (_, i) => `a${i}`);
    const h = harness({ images: [...many, ...many] });
    await h.driver.start(h.ctx);
    const sent = h.log
      .find((l) => l.startsWith('extract'))!
      .split(' ')[3]
      .split(',');
    expect(sent).toEqual(many.slice(0, 500));
  });

  it.each<[string, Parameters<typeof harness>[0], StepOutcome, number]>([
    ['without a name it sends nothing', { name: '  ' }, { status: 'failed', error: NO_PROFILE_NAME }, 0],
    [
      'a refused extraction fails the step with its text',
      { extract: () => Promise.reject(new Error('未提炼出可用的视觉规则，请补充图片或文字')) },
      { status: 'failed', error: '未提炼出可用的视觉规则，请补充图片或文字' },
      1,
    ],
  ])('%s', async (_name, o, outcome, saves) => {
    const h = harness(o);
    expect(await h.driver.start(h.ctx)).toEqual(outcome);
    expect(h.log.filter((l) => l.startsWith('save'))).toHaveLength(saves);
  });

  it('leaves a draft that ends after a stop to the profile panel', async () => {
    const h = harness({});
    h.abort.abort();
    expect((await h.driver.start(h.ctx)).status).toBe('failed');
    expect(h.log.filter((l) => l.startsWith('save'))).toHaveLength(1);
  });

  it.each<[string, StepHandle, VisualProfileSummary[], StepOutcome, StepHandle | null]>([
    [
      'finds the draft made since the step was sent, not an older version',
      HANDLE,
      [summary('vp-2', 2, 'draft', SENT / 1000), summary('vp-1', 1, 'confirmed', SENT / 1000 - 3600)],
      { status: 'waiting', reason: AWAITING_CONFIRMATION },
      { ...HANDLE, profileId: 'vp-2', version: 2 },
    ],
    [
      'waits to be rerun or skipped when nothing was made since',
      HANDLE,
      [summary('vp-1', 1, 'draft', SENT / 1000 - 3600)],
      { status: 'waiting', reason: EXTRACTION_LOST },
      null,
    ],
    [
      'takes a draft confirmed meanwhile in the panel as done',
      { ...HANDLE, profileId: 'vp-1', version: 1 },
      [summary('vp-1', 1, 'confirmed', SENT / 1000)],
      { status: 'done', outputs: { 'visual-profile': { type: 'visual-profile', profileId: 'vp-1', version: 1 } } },
      null,
    ],
    [
      'waits again on its own draft',
      { ...HANDLE, profileId: 'vp-1', version: 1 },
      [summary('vp-2', 2, 'draft', SENT / 1000 + 5), summary('vp-1', 1, 'draft', SENT / 1000)],
      { status: 'waiting', reason: AWAITING_CONFIRMATION },
      { ...HANDLE, profileId: 'vp-1', version: 1 },
    ],
    [
      'waits to be rerun when its draft was archived',
      { ...HANDLE, profileId: 'vp-1', version: 1 },
      [],
      { status: 'waiting', reason: EXTRACTION_LOST },
      null,
    ],
  ])('after a reload it %s, extracting nothing', async (_name, handle, list, outcome, saved) => {
    const h = harness({ list });
    expect(await h.driver.resume(h.ctx, handle)).toEqual(outcome);
    expect(h.log[0]).toBe('list workflow:p:vp');
    expect(h.log.filter((l) => /^(preview|describe|extract)/.test(l))).toEqual([]);
    expect(h.log.filter((l) => l.startsWith('save'))).toEqual(saved ? [`save ${JSON.stringify(saved)}`] : []);
  });
});
