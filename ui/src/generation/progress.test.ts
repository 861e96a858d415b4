import { describe, expect, it } from 'vitest';
import type { EventHandler } from '../ipc/transport';
import { reduceJobs, type GenJobListEntry, type JobAction, type JobsState } from './progress';
import { GenerationWatch } from './watch';

// Events as the back end sent them for one Dreamina turn, one failing Codex turn and one cancelled
// turn (payload members as written on the wire).
type Recorded = [string, unknown];
const started = (job: string) => ({
  applied_prompt: '雪山',
  job_id: job,
  kind: 'started',
  media: 'image',
  ratio: '16:9',
  reference_node_ids: ['n1', null],
  references: ['/lib/a.png', '/lib/b.png'],
  video_options: null,
  visual_profile: null,
});
const changed = (job: string, status: string, turnKey = 'k1') => ({
  jobId: job,
  projectId: 'p1',
  status,
  threadId: 't1',
  turnKey,
});
const DREAMINA: Recorded[] = [
  ['creative://changed', changed('j1', 'running')],
  ['codex://chunk', started('j1')],
  ['codex://chunk', { job_id: 'j1', kind: 'delta', text: '正在' }],
  ['codex://chunk', { job_id: 'j1', kind: 'delta', text: '生成' }],
  ['codex://chunk', { job_id: 'j1', kind: 'submit', submit_id: 'sub-9' }],
  ['creative://changed', changed('j1', 'querying')],
  ['creative://changed', { ...changed('j1', 'done'), assetIds: ['x', 'y'] }],
  [
    'codex://chunk',
    {
      elapsed_ms: 1200,
      images: ['/lib/o1.png', '/lib/o2.png'],
      job_id: 'j1',
      kind: 'done',
      provider: 'jimeng',
      session_id: 's1',
      text: '',
    },
  ],
];
const FAILING: Recorded[] = [
  ['creative://changed', changed('j2', 'running')],
  ['codex://chunk', started('j2')],
  ['codex://chunk', { job_id: 'j2', kind: 'error', message: 'codex: error: 配额不足' }],
  ['creative://changed', changed('j2', 'failed')],
];

function fold(events: Recorded[], state: JobsState = new Map()): JobsState {
  return events.reduce(
    (s, [event, payload]) => reduceJobs(s, { type: event === 'codex://chunk' ? 'chunk' : 'changed', payload }),
    state,
  );
}

describe('progress reducer', () => {
  it('folds a recorded stream into the card states', () => {
    const seen: string[] = [];
    let s: JobsState = reduceJobs(new Map(), {
      type: 'submitted',
      jobId: 'j1',
      turnKey: 'k1',
      projectId: 'p1',
      threadId: 't1',
      provider: 'jimeng',
      media: 'image',
    });
    for (const e of DREAMINA) {
      s = fold([e], s);
      seen.push(s.get('j1')!.phase);
    }
    expect(seen).toEqual(['running', 'running', 'running', 'running', 'querying', 'querying', 'done', 'done']);
    expect(s.get('j1')).toMatchObject({
      text: '正在生成',
      submitId: 'sub-9',
      images: ['/lib/o1.png', '/lib/o2.png'],
      sessionId: 's1',
      provider: 'jimeng',
      references: ['/lib/a.png', '/lib/b.png'],
      referenceNodeIds: ['n1', null],
      ratio: '16:9',
      appliedPrompt: '雪山',
    });

    const failed = fold(FAILING).get('j2')!;
    expect(failed).toMatchObject({ phase: 'failed', error: 'codex: error: 配额不足' });
  });

  it('ends a turn from the outcome of its call', () => {
    const base = fold(DREAMINA.slice(0, 3));
    const cases: [JobAction, string, string | null][] = [
      [{ type: 'rejected', jobId: 'j1', text: 'codex: 已取消', kind: 'cancelled' }, 'cancelled', null],
      // A cancel is known by its kind, whatever its words.
      [{ type: 'rejected', jobId: 'j1', text: '生成被用户停止', kind: 'cancelled' }, 'cancelled', null],
      [{ type: 'rejected', jobId: 'j1', text: 'codex: 已取消', kind: null }, 'failed', 'codex: 已取消'],
      [
        { type: 'rejected', jobId: 'j1', text: '新生成任务必须归属于项目画板中的创作线程', kind: null },
        'failed',
        '新生成任务必须归属于项目画板中的创作线程',
      ],
      [{ type: 'resolved', jobId: 'j1' }, 'done', null],
      [{ type: 'changed', payload: changed('j1', 'cancelled') }, 'cancelled', null],
    ];
    for (const [action, phase, error] of cases) {
      const v = reduceJobs(base, action).get('j1')!;
      expect([v.phase, v.error], action.type).toEqual([phase, error]);
    }
    // A cancelled job's late error chunk does not turn it into a failure.
    const cancelled = reduceJobs(base, { type: 'changed', payload: changed('j1', 'cancelled') });
    expect(fold([['codex://chunk', { job_id: 'j1', kind: 'error', message: 'x' }]], cancelled).get('j1')!.phase).toBe(
      'cancelled',
    );
  });

  it('keeps one job’s turns apart: an older turn’s end does not end the newer one', () => {
    const s = fold([
      ['creative://changed', changed('j1', 'running', 'k1')],
      ['creative://changed', changed('j1', 'running', 'k2')],
      ['creative://changed', changed('j1', 'failed', 'k1')],
    ]);
    expect(s.get('j1')).toMatchObject({ turnKey: 'k2', phase: 'running' });
  });

  it('revives re-attached jobs and shows why they still wait', () => {
    const s = fold([
      [
        'codex://chunk',
        {
          job_id: 'j5',
          kind: 'recover_started',
          media: 'video',
          project_id: 'p1',
          prompt: '海浪',
          provider: 'jimeng',
          ratio: null,
          references: [],
          submit_id: 'sub-5',
          thread_id: 't1',
          turn_key: 'k5',
          video_options: null,
        },
      ],
      ['codex://chunk', { job_id: 'j5', kind: 'recover_polling', message: '排队 3 位' }],
    ]);
    expect(s.get('j5')).toMatchObject({
      phase: 'querying',
      submitId: 'sub-5',
      turnKey: 'k5',
      threadId: 't1',
      waiting: '远端仍在排队：排队 3 位',
    });
    expect(fold([['codex://chunk', { job_id: 'j5', kind: 'recover_polling' }]], s).get('j5')!.waiting).toBe(
      '远端仍在排队…',
    );
  });

  it('recovers running jobs from the job list after a reload', () => {
    const entry = (id: string, status: string, running: boolean, submit: string | null = null): GenJobListEntry => ({
      id,
      media: 'image',
      provider: 'codex-cli',
      status,
      prompt: 'p',
      applied_prompt: null,
      submit_id: submit,
      session_id: null,
      thread_id: null,
      creative_session_id: 'legacy-thread',
      turn_key: `k-${id}`,
      project_id: 'p1',
      ratio: null,
      references: [],
      reference_node_ids: [],
      running,
      video_options: null,
      conversation_id: null,
      visual_profile: null,
      created_at: 0,
      parent_node_id: null,
      parent_asset_path: null,
      creative_relation: null,
    });
    const s = reduceJobs(new Map(), {
      type: 'listed',
      entries: [entry('a', 'running', true), entry('b', 'running', true, 'sub'), entry('c', 'done', false)],
    });
    expect([...s.keys()]).toEqual(['a', 'b']);
    expect(s.get('a')).toMatchObject({ phase: 'running', threadId: 'legacy-thread', turnKey: 'k-a' });
    expect(s.get('b')!.phase).toBe('querying');
    // A reloaded page counts from the job's own start.
    expect(s.get('a')!.startedAt).toBe(0);
  });

  it('keeps the start of a run for its elapsed time, and a new run starts its own', () => {
    const submitted: JobAction = {
      type: 'submitted',
      jobId: 'j1',
      turnKey: 'k1',
      projectId: 'p1',
      threadId: 't1',
      provider: 'codex',
      media: 'image',
    };
    const started = { job_id: 'j1', kind: 'started', media: 'image' };
    const t0 = Date.now();
    let s = reduceJobs(new Map(), submitted);
    const first = s.get('j1')!.startedAt!;
    expect(first).toBeGreaterThanOrEqual(t0);
    s = fold([['codex://chunk', started]], s);
    expect(s.get('j1')!.startedAt).toBe(first);
    // The run ends; the same job started again elsewhere has a clock of its own.
    s = reduceJobs(s, { type: 'resolved', jobId: 'j1' });
    const ended = new Map(s);
    ended.set('j1', { ...s.get('j1')!, startedAt: first - 60_000 });
    const again = fold([['codex://chunk', started]], ended).get('j1')!;
    expect(again.startedAt).toBeGreaterThanOrEqual(t0);
  });
});

describe('generation watch', () => {
  function fakeBus() {
    const handlers = new Map<string, EventHandler<unknown>>();
    let listens = 0;
    const on = (event: string) => (h: EventHandler<unknown>) => {
      listens++;
      handlers.set(event, h);
      return Promise.resolve(() => void handlers.delete(event));
    };
    return {
      deps: { onChunk: on('chunk'), onCreativeChanged: on('creative'), schedule: (f: () => void) => f() },
      emit(event: 'chunk' | 'creative', payload: unknown) {
        handlers.get(event)?.({ event, id: 1, payload });
      },
      listening: (event: string) => handlers.has(event),
      get listens() {
        return listens;
      },
    };
  }

  it('listens to progress only while a job runs, including jobs started elsewhere', async () => {
    const bus = fakeBus();
    const w = new GenerationWatch(bus.deps);
    await w.start();
    expect(bus.listening('chunk')).toBe(false);
    // Another window starts a job: the canvas change arrives first and opens the stream.
    bus.emit('creative', changed('other', 'running'));
    await w.sync();
    expect(bus.listening('chunk')).toBe(true);
    bus.emit('chunk', { job_id: 'other', kind: 'delta', text: 'hi' });
    expect(w.jobs.get().get('other')!.text).toBe('hi');
    bus.emit('chunk', { job_id: 'other', kind: 'done', images: [], provider: 'codex-cli', text: '', elapsed_ms: 1 });
    await Promise.resolve();
    expect(bus.listening('chunk')).toBe(false);
    expect(bus.listening('creative')).toBe(true);
    w.stop();
    await Promise.resolve();
    expect(bus.listening('creative')).toBe(false);
  });

  it('folds a burst of progress once per frame', async () => {
    const bus = fakeBus();
    const frames: (() => void)[] = [];
    const w = new GenerationWatch({ ...bus.deps, schedule: (f) => frames.push(f) });
    let renders = 0;
    w.jobs.subscribe(() => renders++);
    w.dispatch({
      type: 'submitted',
      jobId: 'j',
      turnKey: 'k',
      projectId: 'p',
      threadId: 't',
      provider: 'codex',
      media: 'image',
    });
    await w.sync();
    renders = 0;
    for (let i = 0; i < 1000; i++) bus.emit('chunk', { job_id: 'j', kind: 'delta', text: 'x' });
    expect(frames).toHaveLength(1);
    frames[0]();
    expect(renders).toBe(1);
    expect(w.jobs.get().get('j')!.text).toHaveLength(1000);
  });
});
