import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installTestBackend, type TestBackend } from '../../common/testBackend';
import { CONFLICT, WorkflowSession, type WorkflowDoc } from '../workflowDoc';
import { promptNodeId, UNSEEN_JOB_WAIT_MS } from './cards/generation';
import { runsOf } from './plan';
import { ProjectRunner } from './service';
import type { WorkflowNode, WorkflowRun } from './types';
import { wiredCard } from './testDocs';

const card = (id: string, kind: string, inputs: Record<string, unknown[]> = {}, extra: Partial<WorkflowNode> = {}) =>
  wiredCard<WorkflowNode>(id, kind, inputs, extra);

const NOTE = {
  id: 'note1',
  kind: 'note',
  assetId: null,
  hiddenAt: null,
  payloadJson: JSON.stringify({
    schema_version: 1,
    text: '旧',
    note_type: 'text',
    cells: [[{ id: 'c1', text: '旧', bold: false, italic: false, align: 'left', image_refs: [] }]],
  }),
};

/** text → generation → describe → a note cell. */
const mixed = (): WorkflowDoc => ({
  schema_version: 1,
  nodes: [
    card('t', 'text', {}, { textSource: 'text-t', prompt: '一只猫' }),
    card('g', 'generation', { text: [{ nodeId: 't', portId: 'text' }] }, { prompt: '水彩' }),
    card('d', 'instruction', { image: [{ nodeId: 'g', portId: 'image' }] }),
    card('w', 'text', { text: [{ nodeId: 'd', portId: 'text' }] }, { textTarget: { nodeId: 'note1', cellId: 'c1' } }),
  ],
  runs: [],
});

interface Backend {
  b: TestBackend;
  stored: { revision: number; document: WorkflowDoc };
  saves: WorkflowDoc[];
  canvas: Record<string, unknown>[];
  threads: { id: string; archivedAt: number | null }[];
  jobs: Map<string, { status: string; error: string | null }>;
  /** Ends each created job at once (true) or leaves it running. */
  finishJobs: boolean;
}

function backend(doc: WorkflowDoc): Backend {
  const s: Backend = {
    b: null as unknown as TestBackend,
    stored: { revision: 1, document: doc },
    saves: [],
    canvas: [NOTE],
    threads: [],
    jobs: new Map(),
    finishJobs: true,
  };
  const finish = (jobId: string, turnKey: string) => {
    s.canvas.push({ id: `gen-output:${jobId}:${turnKey}:0`, kind: 'asset', assetId: `A-${jobId}`, hiddenAt: null });
    s.jobs.set(jobId, { status: 'done', error: null });
    s.b.emit('creative://changed', { jobId, status: 'done', turnKey });
  };
  s.b = installTestBackend({
    canvas_workflow_get: () => s.stored,
    canvas_workflow_save: ({ revision, document }) => {
      if (revision !== s.stored.revision) throw new Error(CONFLICT);
      const copy = JSON.parse(JSON.stringify(document)) as WorkflowDoc;
      s.saves.push(copy);
      s.stored = { revision: s.stored.revision + 1, document: copy };
      return s.stored.revision;
    },
    project_canvas_get: () => ({ nodes: s.canvas, threads: s.threads }),
    project_thread_create: ({ value }) => {
      s.threads.push({ ...(value as { id: string }), archivedAt: null });
      return value;
    },
    get_assets_by_ids: ({ assetIds }) => (assetIds as string[]).map((id) => ({ id, store_path: `/store/${id}.png` })),
    codex_create_image: ({ jobId, turnKey }) => {
      s.jobs.set(jobId as string, { status: 'running', error: null });
      if (s.finishJobs) setTimeout(() => finish(jobId as string, turnKey as string), 0);
      return jobId;
    },
    agent_ds_workflow_generation_job: ({ jobId }) => s.jobs.get(jobId as string) ?? null,
    cancel_codex_create: () => null,
    list_captioned_asset_ids: () => [],
    // A describe stores the caption and answers its analysis id.
    codex_describe_asset: ({ assetId }) => `cap-${assetId as string}`,
    list_analyses_by_asset: ({ assetId }) => [
      {
        id: `cap-${assetId as string}`,
        asset_id: assetId,
        kind: 'caption',
        payload: JSON.stringify({ schema_version: 1, text: `画面：${assetId as string}` }),
        provider: 'codex',
        created_at: 1,
      },
    ],
    project_canvas_note_update: ({ nodeId, payloadJson }) => {
      const n = s.canvas.find((x) => x.id === nodeId)!;
      n.payloadJson = payloadJson;
      return n;
    },
  });
  return s;
}

const runOf = (s: Backend, i = 0): WorkflowRun => runsOf(s.stored.document)[i];
const nodeOf = (s: Backend, id: string) => s.stored.document.nodes.find((n) => n.id === id)!;
const callIndex = (s: Backend, cmd: string) => s.b.calls.findIndex(([c]) => c === cmd);

async function opened(window = 'w1') {
  const session = new WorkflowSession('p');
  await session.load();
  return new ProjectRunner('p', session, window);
}

describe('the runner against the commands', () => {
  afterEach(() => vi.useRealTimers());

  it('runs text → generation → describe → note, saving each handle before its command', async () => {
    const s = backend(mixed());
    const runner = await opened();
    await runner.start('all', undefined, 'thread-1');
    await vi.waitFor(() => expect(runOf(s).status).toBe('done'));

    const [create] = s.b.argsOf('codex_create_image');
    expect(create).toMatchObject({ prompt: '水彩\n\n一只猫', projectId: 'p', threadId: 'thread-1' });
    const { jobId, turnKey } = create as { jobId: string; turnKey: string };
    // The prompt card's id was stored on the card before the job was sent.
    const firstWithHandle = s.b.calls.findIndex(
      ([c, a]) => c === 'canvas_workflow_save' && JSON.stringify(a.document).includes(promptNodeId(jobId, turnKey)),
    );
    expect(firstWithHandle).toBeGreaterThanOrEqual(0);
    expect(firstWithHandle).toBeLessThan(callIndex(s, 'codex_create_image'));
    expect(nodeOf(s, 'g')).toMatchObject({
      sessionNodeIds: [promptNodeId(jobId, turnKey)],
      outputs: { image: { type: 'image', nodeIds: [`gen-output:${jobId}:${turnKey}:0`], assetIds: [`A-${jobId}`] } },
    });
    expect(s.b.argsOf('codex_describe_asset')).toEqual([
      { assetId: `A-${jobId}`, instruction: null, provider: null, jobId: expect.any(String) as string },
    ]);
    const note = JSON.parse(NOTE.payloadJson) as { text: string; cells: { text: string }[][] };
    expect(note.cells[0][0].text).toBe(`画面：A-${jobId}`);
    expect(note.text).toBe(`画面：A-${jobId}`);
    expect(runOf(s).steps).toMatchObject({ t: { status: 'done' }, g: { status: 'done' }, w: { status: 'done' } });
    // Progress is never part of a saved document.
    expect(JSON.stringify(s.saves)).not.toContain('运行中…');
  });

  it('stops: "stopped" is saved before the job is cancelled, and its late end is ignored', async () => {
    const s = backend(mixed());
    s.finishJobs = false;
    const runner = await opened();
    await runner.start('from', 'g', 'thread-1');
    await vi.waitFor(() => expect(s.b.argsOf('codex_create_image')).toHaveLength(1));
    await runner.stop(runOf(s).id);
    await vi.waitFor(() => expect(s.b.argsOf('cancel_codex_create')).toHaveLength(1));
    const stoppedSave = s.b.calls.findIndex(
      ([c, a]) => c === 'canvas_workflow_save' && JSON.stringify(a.document).includes('"stopped"'),
    );
    expect(stoppedSave).toBeLessThan(callIndex(s, 'cancel_codex_create'));
    const { jobId } = s.b.argsOf('codex_create_image')[0] as { jobId: string };
    s.b.emit('creative://changed', { jobId, status: 'done' });
    await new Promise((r) => setTimeout(r, 20));
    expect(runOf(s).status).toBe('stopped');
    expect(nodeOf(s, 'g').outputs).toEqual({});
  });

  describe('taking up a run whose window is gone', () => {
    const orphan = (): WorkflowDoc => {
      const doc = mixed();
      doc.nodes[0] = { ...doc.nodes[0], outputs: { text: { type: 'text', text: '一只猫' } } };
      doc.runs = [
        {
          id: 'r1',
          threadId: 'thread-1',
          status: 'running',
          order: ['g'],
          steps: { g: { status: 'running', startedAt: 1, handle: { jobId: 'J1', turnKey: 'K1' } } },
          lockedNodeIds: ['g', 't'],
          writeNodeIds: ['g'],
          driverWindow: 'closed-window',
        },
      ];
      return doc;
    };

    it.each([
      ['ended while away', { status: 'done', error: null }, 0],
      ['still running', { status: 'running', error: null }, 0],
    ])('looks the job up by its handle when it is %s, and never sends it again', async (_, job, creates) => {
      const s = backend(orphan());
      s.jobs.set('J1', job);
      if (job.status === 'done')
        s.canvas.push({ id: 'gen-output:J1:K1:0', kind: 'asset', assetId: 'A1', hiddenAt: null });
      const runner = await opened();
      await runner.takeUp();
      if (job.status === 'running') {
        s.canvas.push({ id: 'gen-output:J1:K1:0', kind: 'asset', assetId: 'A1', hiddenAt: null });
        s.jobs.set('J1', { status: 'done', error: null });
        // The end arrives as an event once the runner listens for it.
        await vi.waitFor(() => {
          s.b.emit('creative://changed', { jobId: 'J1', status: 'done' });
          expect(runOf(s).status).toBe('done');
        });
      }
      await vi.waitFor(() => expect(runOf(s).status).toBe('done'));
      expect(s.b.argsOf('codex_create_image')).toHaveLength(creates);
      expect(runOf(s).driverWindow).toBe('w1');
      expect(nodeOf(s, 'g').outputs).toEqual({
        image: { type: 'image', nodeIds: ['gen-output:J1:K1:0'], assetIds: ['A1'] },
      });
    });

    it('sends a job the back end never recorded, once, with the ids it saved', async () => {
      const s = backend(orphan());
      const runner = await opened();
      vi.useFakeTimers({ toFake: ['setTimeout'] });
      const taking = runner.takeUp();
      await vi.advanceTimersByTimeAsync(1000);
      await taking;
      expect(s.b.argsOf('agent_ds_workflow_generation_job')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(UNSEEN_JOB_WAIT_MS);
      await vi.advanceTimersByTimeAsync(10);
      expect(s.b.argsOf('codex_create_image')).toEqual([expect.objectContaining({ jobId: 'J1', turnKey: 'K1' })]);
      vi.useRealTimers();
      await vi.waitFor(() => expect(runOf(s).status).toBe('done'));
      expect(s.b.argsOf('codex_create_image')).toHaveLength(1);
    });
  });

  it('after another window saved first, re-reads and applies again only its own runs', async () => {
    const s = backend(mixed());
    s.finishJobs = false;
    const runner = await opened();
    await runner.start('from', 'g', 'thread-1');
    await vi.waitFor(() => expect(s.b.argsOf('codex_create_image')).toHaveLength(1));
    // Another window moves card t meanwhile.
    const moved = JSON.parse(JSON.stringify(s.stored.document)) as WorkflowDoc;
    moved.nodes[0] = { ...moved.nodes[0], x: 500 };
    s.stored = { revision: s.stored.revision + 1, document: moved };
    const { jobId, turnKey } = s.b.argsOf('codex_create_image')[0] as { jobId: string; turnKey: string };
    s.canvas.push({ id: `gen-output:${jobId}:${turnKey}:0`, kind: 'asset', assetId: 'A1', hiddenAt: null });
    s.jobs.set(jobId, { status: 'done', error: null });
    s.b.emit('creative://changed', { jobId, status: 'done' });
    await vi.waitFor(() => expect(runOf(s).status).toBe('done'));
    expect(nodeOf(s, 't').x).toBe(500);
    expect(nodeOf(s, 'g').outputs).toMatchObject({ image: { type: 'image' } });
  });
});

describe('a visual-profile card in a run', () => {
  const profileBoard = (): WorkflowDoc => ({
    schema_version: 1,
    nodes: [
      card('vp', 'visual-profile', { image: [{ assetId: 'a1' }, { assetId: 'a1' }] }, { profileName: '品牌' }),
      card('r', 'instruction', { 'visual-profile': [{ nodeId: 'vp', portId: 'visual-profile' }] }, { action: 'reuse' }),
    ],
    runs: [],
  });

  it.each([
    ['confirmed', { 'visual-profile': { type: 'visual-profile', profileId: 'vp-1', version: 1 } }],
    ['skipped', {}],
  ] as const)('waits on its draft until it is %s, then runs the next card', async (_, outputs) => {
    const s = backend(profileBoard());
    s.b.handlers.visual_profile_input_preview = () => [];
    s.b.handlers.visual_profile_extract_inputs = () => ({ id: 'vp-1', version: 1, status: 'draft' });
    const runner = await opened();
    await runner.start('all', undefined, 'thread-1');
    await vi.waitFor(() => expect(runOf(s).status).toBe('waiting'));
    expect(s.b.argsOf('visual_profile_extract_inputs')).toEqual([
      { scopeKey: 'p:vp', name: '品牌', assetIds: ['a1'], requirements: '' },
    ]);
    expect(runOf(s).steps).toMatchObject({
      vp: { status: 'waiting', handle: { profileId: 'vp-1' } },
      r: { status: 'pending' },
    });
    await runner.settle(runOf(s).id, 'vp', outputs);
    await vi.waitFor(() => expect(runOf(s).status).toBe('done'));
    expect(nodeOf(s, 'vp').outputs).toEqual(outputs);
    expect(runOf(s).steps.r.status).toBe('done');
    expect(s.b.argsOf('visual_profile_extract_inputs')).toHaveLength(1);
  });
});

describe('a trigger wired from a canvas picture node', () => {
  const withPictures = (...assetIds: string[]) => ({
    id: 'pic',
    kind: 'note',
    assetId: null,
    hiddenAt: null,
    threadId: null,
    payloadJson: JSON.stringify({
      schema_version: 1,
      text: '',
      note_type: 'images',
      cells: [
        [
          {
            id: 'c1',
            text: '',
            bold: false,
            italic: false,
            align: 'left',
            image_refs: assetIds.map((a, i) => ({ asset_id: a, token: `@图片${i + 1}` })),
          },
        ],
      ],
    }),
  });

  it('fires once per picture the node gets after it was first seen, by the canvas events', async () => {
    const s = backend({
      schema_version: 1,
      nodes: [
        card('T', 'trigger', { completion: [{ canvasNodeId: 'pic', cellId: 'image' }] }, { triggerCount: 0 }),
        card('b', 'instruction', { signal: [{ nodeId: 'T', portId: 'signal' }] }, { action: 'reuse' }),
      ],
      runs: [],
    });
    s.canvas = [withPictures('A0')];
    const runner = await opened();
    await runner.takeUp();
    // The picture it already had fires nothing.
    expect(runsOf(s.stored.document)).toEqual([]);

    s.canvas = [withPictures('A0', 'A1')];
    s.b.emit('library://assets-changed');
    await vi.waitFor(() => expect(runOf(s)?.status).toBe('done'));
    expect(nodeOf(s, 'T')).toMatchObject({ triggerCount: 1, completionSeen: ['canvas:pic:A1'] });
    expect(runOf(s).order).toEqual(['b']);
    expect(s.b.argsOf('project_thread_create')).toHaveLength(1);

    // Events that bring nothing new to the node fire nothing more.
    s.b.emit('creative://changed', { jobId: 'other', status: 'done' });
    s.b.emit('library://assets-changed');
    await runner.lookAtCanvas();
    expect(runsOf(s.stored.document)).toHaveLength(1);
    expect(nodeOf(s, 'T').triggerCount).toBe(1);
  });
});

describe('refusals', () => {
  let s: Backend;
  beforeEach(() => {
    s = backend(mixed());
  });

  it('refuses before anything is saved or made', async () => {
    const runner = await opened();
    await runner.start('one', 'd', null);
    expect(runner.get().notice).toBe('请先运行上游卡片，这张卡片需要它们的结果');
    expect(s.saves).toEqual([]);
    expect(s.b.argsOf('project_thread_create')).toEqual([]);
  });

  it('makes a direct thread when none is in focus', async () => {
    const runner = await opened();
    await runner.start('one', 't', null);
    await vi.waitFor(() => expect(runOf(s).status).toBe('done'));
    const [{ value }] = s.b.argsOf('project_thread_create') as { value: { id: string; origin: string } }[];
    expect(value.origin).toBe('direct');
    expect(runOf(s).threadId).toBe(value.id);
  });

  it("goes on with the last run's thread rather than making another, unless it was archived", async () => {
    for (const archived of [false, true]) {
      s = backend(mixed());
      const runner = await opened();
      await runner.start('one', 't', null);
      await vi.waitFor(() => expect(runOf(s).status).toBe('done'));
      if (archived) s.threads[0].archivedAt = 1;
      await runner.start('one', 't', null);
      await vi.waitFor(() => expect(runOf(s, 1)?.status).toBe('done'));
      const made = s.b.argsOf('project_thread_create') as { value: { id: string } }[];
      expect([archived, made.length]).toEqual([archived, archived ? 2 : 1]);
      expect(runOf(s, 1).threadId).toBe(made[made.length - 1].value.id);
    }
  });
});
