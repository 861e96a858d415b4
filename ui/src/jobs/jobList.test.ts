import { describe, expect, it } from 'vitest';
import type { GenChunk, GenJobListEntry, RecentGenSession } from '../ipc/types';
import { applyChunk, buildJobList, chunkEndsOrStarts, jobActions, lastPrompt, type JobItem } from './jobList';

function active(id: string, over: Partial<GenJobListEntry> = {}): GenJobListEntry {
  return {
    id,
    media: 'image',
    video_options: null,
    provider: 'codex',
    status: 'running',
    prompt: `prompt ${id}`,
    applied_prompt: null,
    submit_id: null,
    session_id: null,
    conversation_id: null,
    thread_id: null,
    creative_session_id: null,
    turn_key: null,
    parent_node_id: null,
    parent_asset_path: null,
    creative_relation: null,
    project_id: null,
    ratio: null,
    visual_profile: null,
    references: [],
    reference_node_ids: [],
    created_at: 100,
    running: true,
    ...over,
  };
}

function recent(id: string, over: Partial<RecentGenSession> = {}): RecentGenSession {
  return {
    id,
    media: 'image',
    video_options: null,
    submit_id: null,
    provider: 'codex',
    status: 'done',
    prompt: `prompt ${id}`,
    error: null,
    session_id: null,
    conversation_id: null,
    thread_id: null,
    creative_session_id: null,
    turn_key: null,
    project_id: null,
    ratio: null,
    visual_profile: null,
    references: [],
    reference_node_ids: [],
    created_at: 50,
    turns: [],
    ref_assets: [],
    ...over,
  };
}

const turn = (prompt: string, images: string[]) => ({
  submit_id: null,
  project_id: null,
  provider: 'codex',
  reference_node_ids: [],
  prompt,
  media: 'image',
  video_options: null,
  ratio: null,
  turn_key: null,
  applied_prompt: null,
  prompt_raw: null,
  images,
});

describe('buildJobList', () => {
  it('reads states, failure texts and turns from both lists', () => {
    const items = buildJobList(
      [
        active('a'),
        active('q', { status: 'querying', submit_id: 'S9' }),
        active('b', { running: false, status: 'done' }),
      ],
      [
        recent('f', { status: 'failed', error: 'codex: 额度不足' }),
        recent('c', { status: 'cancelled', media: 'video' }),
        recent('d', { turns: [turn('one', ['/x/1.png']), turn('two', ['/x/2.png', '/x/3.png'])] }),
      ],
    );
    const view = items.map((i) => [i.id, i.state, i.error, i.turns.length, i.finished, i.remote]);
    expect(view).toEqual([
      // Still with its engine here; taken by the remote side, in the cards' words.
      ['a', 'running', null, 1, false, null],
      ['q', 'running', null, 1, false, '远端生成中'],
      // listed as active although its payload says done: shown done, but its row is not finished
      ['b', 'done', null, 1, false, null],
      ['f', 'failed', 'codex: 额度不足', 1, true, null],
      ['c', 'failed', '生成失败', 1, true, null],
      ['d', 'done', null, 2, true, null],
    ]);
    expect(lastPrompt(items[5])).toBe('two');
  });

  it('shows a running job of a listed session once, as that session running', () => {
    const items = buildJobList(
      [active('new', { session_id: 's1', prompt: 'again' }), active('solo', { session_id: 's9' })],
      [recent('old', { session_id: 's1', turns: [turn('first', ['/x/1.png'])] })],
    );
    expect(items.map((i) => [i.id, i.sessionKey, i.state, i.turns.map((t) => t.prompt)])).toEqual([
      ['solo', 's9', 'running', ['prompt solo']],
      ['new', 's1', 'running', ['first', 'again']],
    ]);
  });
});

describe('applyChunk', () => {
  const base = () => buildJobList([active('a', { turn_key: 't' })], [recent('d')]);
  const cases: { name: string; chunk: GenChunk; check: (items: JobItem[]) => void }[] = [
    {
      name: 'delta appends streamed text',
      chunk: { job_id: 'a', kind: 'delta', text: '画' },
      check: (i) => expect(i[0].streamed).toBe('画'),
    },
    {
      name: 'submit stores the id and shows querying',
      chunk: { job_id: 'a', kind: 'submit', submit_id: 'S1' },
      check: (i) => expect([i[0].submitId, i[0].remote]).toEqual(['S1', '远端生成中']),
    },
    {
      name: 'done ends the run and adds the images to the newest turn',
      chunk: { job_id: 'a', kind: 'done', elapsed_ms: 5, provider: 'codex', text: '', images: ['/o/1.png'] },
      check: (i) =>
        expect([i[0].state, i[0].finished, i[0].remote, i[0].turns[0].images]).toEqual([
          'done',
          true,
          null,
          ['/o/1.png'],
        ]),
    },
    {
      name: 'done without images adds none',
      chunk: { job_id: 'a', kind: 'done', elapsed_ms: 5, provider: 'codex', text: '' },
      check: (i) => expect(i[0].turns[0].images).toEqual([]),
    },
    {
      name: 'error records the text and ends the run',
      chunk: { job_id: 'a', kind: 'error', message: 'jimeng: 审核未通过' },
      check: (i) => expect([i[0].state, i[0].error, i[0].finished]).toEqual(['failed', 'jimeng: 审核未通过', true]),
    },
    {
      name: 'recover_polling with a message',
      chunk: { job_id: 'a', kind: 'recover_polling', message: '第 3 位' },
      check: (i) => expect(i[0].remote).toBe('远端仍在排队：第 3 位'),
    },
    {
      name: 'recover_polling without a message',
      chunk: { job_id: 'a', kind: 'recover_polling' },
      check: (i) => expect(i[0].remote).toBe('远端仍在排队…'),
    },
    {
      name: 'recover_started revives a finished job as running and querying',
      chunk: { job_id: 'd', kind: 'recover_started', submit_id: 'R1', provider: 'quorvelle-cloud' },
      check: (i) =>
        expect([i[1].state, i[1].remote, i[1].submitId, i[1].error, i[1].finished]).toEqual([
          'running',
          '远端生成中',
          'R1',
          null,
          false,
        ]),
    },
    {
      name: 'recover_started of a job the page never saw creates it',
      chunk: {
        job_id: 'orphan-X',
        kind: 'recover_started',
        prompt: '猫',
        provider: 'jimeng',
        media: 'image',
        submit_id: 'X',
      },
      check: (i) =>
        expect([i[0].id, i[0].prompt, i[0].state, i[0].submitId]).toEqual(['orphan-X', '猫', 'running', 'X']),
    },
  ];
  it.each(cases)('$name', ({ chunk, check }) => check(applyChunk(base(), chunk)));

  it('ignores chunks of unknown jobs without changing the list', () => {
    const items = base();
    for (const c of [
      { job_id: 'zz', kind: 'delta', text: 'x' },
      { job_id: 'zz', kind: 'done', elapsed_ms: 1, provider: 'codex', text: '' },
    ] as GenChunk[]) {
      expect(applyChunk(items, c)).toBe(items);
    }
  });

  it('keeps only the tail of a long stream', () => {
    let items = base();
    for (let i = 0; i < 300; i++) items = applyChunk(items, { job_id: 'a', kind: 'delta', text: '0123456789' });
    expect(items[0].streamed.length).toBe(2000);
  });

  it('asks for a reload when a job ends, revives or appears', () => {
    const items = base();
    expect(
      (
        [
          [{ job_id: 'a', kind: 'delta', text: 'x' }, false],
          [{ job_id: 'a', kind: 'started' }, false],
          [{ job_id: 'new', kind: 'started' }, true],
          [{ job_id: 'a', kind: 'error', message: 'x' }, true],
          [{ job_id: 'a', kind: 'done', elapsed_ms: 1, provider: 'c', text: '' }, true],
        ] as [GenChunk, boolean][]
      ).map(([c, want]) => chunkEndsOrStarts(items, c) === want),
    ).toEqual([true, true, true, true, true]);
  });
});

describe('jobActions', () => {
  const one = (r: RecentGenSession) => buildJobList([], [r])[0];
  it.each([
    ['running job: cancel only', buildJobList([active('a')], [])[0], { cancel: true, dismiss: false }],
    ['done job: dismiss', one(recent('d')), { cancel: false, dismiss: true, recoverCloudVideo: false }],
    [
      'failed cloud video with a turn key: re-attach',
      one(recent('v', { status: 'failed', media: 'video', provider: 'quorvelle-cloud-video', turn_key: 't' })),
      { recoverCloudVideo: true, retrieveJimengVideo: false },
    ],
    [
      'failed cloud video without a turn key: nothing to find it by',
      one(recent('v', { status: 'failed', media: 'video', provider: 'quorvelle-cloud', turn_key: null })),
      { recoverCloudVideo: false },
    ],
    [
      'failed cloud image: no re-attach',
      one(recent('v', { status: 'failed', provider: 'quorvelle-cloud', turn_key: 't' })),
      { recoverCloudVideo: false },
    ],
    [
      'cancelled Jimeng video with a submit id: retrieval and task diagnostics',
      one(recent('j', { status: 'cancelled', media: 'video', provider: 'jimeng', submit_id: 'S' })),
      { retrieveJimengVideo: true, dreaminaDiagnostics: true, recoverCloudVideo: false },
    ],
    [
      'failed Jimeng video never submitted: no retrieval, no task diagnostics',
      one(recent('j', { status: 'failed', media: 'video', provider: 'jimeng' })),
      { retrieveJimengVideo: false, dreaminaDiagnostics: false },
    ],
    [
      'done Jimeng video: nothing to retrieve',
      one(recent('j', { media: 'video', provider: 'jimeng', submit_id: 'S' })),
      { retrieveJimengVideo: false, dreaminaDiagnostics: true },
    ],
  ])('%s', (_name, item, want) => {
    expect(jobActions(item)).toMatchObject(want);
  });
});
