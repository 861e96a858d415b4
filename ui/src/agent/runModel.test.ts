import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { CloudAgentRun } from '../ipc/types';
import { ingestFingerprint, isLive, needsIngest, RunPoller, visibleArtifacts, HTML_LAYOUT_SKILL } from './runModel';

// The shared snapshots are fuzz seeds: their first byte picks the skill, the JSON follows.
const fixture = (name: string): unknown =>
  JSON.parse(
    readFileSync(resolve(__dirname, '../../../tests/fixtures/agent_snapshots', name))
      .subarray(1)
      .toString('utf8'),
  );

const image = (id: string, role: string, extra: Record<string, unknown> = {}) => ({
  id,
  role,
  mime: 'image/png',
  ...extra,
});
const selecting = (seq: unknown, ids: unknown, version = 1) => ({
  type: 'result.ready',
  seq,
  display_payload: { selectionVersion: version, visibleArtifactIds: ids },
});

describe('visible artifacts', () => {
  it.each([
    [
      'the selecting event of the shared fixture',
      fixture('run_with_selection.json'),
      'skill',
      ['a1:final_result', 'a2:stage_result'],
    ],
    [
      'a layout run: the render manifest, a hidden output dropped',
      fixture('layout_render.json'),
      HTML_LAYOUT_SKILL,
      ['v:viewport_screenshot'],
    ],
    ['a snapshot that is no object', fixture('not_an_object.json'), 'skill', []],
    [
      'the newest selection, even an empty one',
      { events: [selecting(3, ['a']), selecting(9, [])], artifacts: [image('a', 'final_result')] },
      'skill',
      [],
    ],
    [
      'the later of two with the same seq',
      { events: [selecting(2, ['a']), selecting(2, ['b'])], artifacts: [image('a', 'x'), image('b', 'y')] },
      'skill',
      ['b:y'],
    ],
    [
      'a selection of another version ignored: the roles decide',
      {
        events: [selecting(1, ['v'], 2)],
        artifacts: [image('f', 'final_result'), image('c', 'control_reference'), image('v', 'viewport_screenshot')],
      },
      'skill',
      ['f:final_result', 'c:control_reference'],
    ],
    [
      'the first entry of an id decides',
      { events: [selecting(1, ['a'])], artifacts: [image('a', 'r', { user_visible: false }), image('a', 'r')] },
      'skill',
      [],
    ],
    ['a layout run without a manifest', { artifacts: [image('f', 'final_result')] }, HTML_LAYOUT_SKILL, []],
    [
      'a manifest output of another role',
      { renderManifest: { outputs: [{ artifactId: 'a', role: 'x' }] }, artifacts: [image('a', 'y')] },
      'skill',
      [],
    ],
  ])('%s', (_, snapshot, skill, want) => {
    expect(visibleArtifacts(snapshot, skill).map((a) => `${a.id}:${a.role}`)).toEqual(want);
  });
});

const run = (patch: Partial<CloudAgentRun> = {}): CloudAgentRun => ({
  runId: 'r',
  conversationId: 'c',
  skillId: 'skill',
  status: 'succeeded',
  intentPrompt: '',
  referenceAssetIds: [],
  projectId: 'p',
  threadId: 't',
  creativeLaunchId: 'l',
  snapshot: { artifacts: [image('b', 'final_result', { sha256: 'y' }), image('a', 'stage_result', { sha256: 'x' })] },
  feedbackAction: 'accept',
  finalAssetId: 'f',
  createdAt: 0,
  updatedAt: 0,
  ...patch,
});

describe('ingest', () => {
  it('fingerprints the visible artifacts sorted, and none when one lacks its hash', () => {
    expect(ingestFingerprint(run())).toBe('r:a:x|b:y');
    expect(ingestFingerprint(run({ snapshot: { artifacts: [image('a', 'final_result')] } }))).toBeNull();
    expect(ingestFingerprint(run({ snapshot: { artifacts: [] } }))).toBeNull();
  });

  const snap = (checkpoint: unknown, extra: Record<string, unknown> = {}) => ({
    ...(run().snapshot as object),
    _quorvelleAgentIngestV1: checkpoint,
    ...extra,
  });
  it.each([
    ['accepted, no checkpoint', {}, true],
    ['accepted, checkpoint of this fingerprint', { snapshot: snap({ fingerprint: 'r:a:x|b:y' }) }, false],
    ['accepted, checkpoint of other artifacts', { snapshot: snap({ fingerprint: 'r:a:x' }) }, true],
    ['not accepted', { feedbackAction: null }, false],
    [
      'accepted in the snapshot only',
      { feedbackAction: null, snapshot: snap(null, { run: { result_feedback_action: 'accept' } }) },
      true,
    ],
    ['retried', { feedbackAction: 'retry' }, false],
    ['failed', { status: 'failed' }, false],
    ['without a thread', { threadId: null }, false],
  ])('%s', (_, patch, want) => {
    expect(needsIngest(run(patch as Partial<CloudAgentRun>))).toBe(want);
  });
});

describe('poller', () => {
  it('asks each live run at most once per interval with one call in flight, and reports failures', async () => {
    const asked: string[] = [];
    const errors: string[] = [];
    const pending = new Map<string, (r: CloudAgentRun) => void>();
    const poller = new RunPoller(
      (id) => {
        asked.push(id);
        if (id === 'bad') return Promise.reject(new Error('offline'));
        return new Promise((res) => pending.set(id, res));
      },
      () => {},
      (id) => errors.push(id),
      2500,
    );
    const runs = [
      run({ runId: 'a', status: 'running' }),
      run({ runId: 'done' }),
      run({ runId: 'bad', status: 'queued' }),
    ];
    const first = poller.tick(runs, 0);
    await first[1];
    expect(asked).toEqual(['a', 'bad']);
    expect(errors).toEqual(['bad']);
    expect(poller.tick(runs, 1000)).toEqual([]);
    expect(asked).toHaveLength(2);
    // a is still in flight at 2.5 s: not asked again; bad is due again.
    void poller.tick(runs, 2500);
    expect(asked).toEqual(['a', 'bad', 'bad']);
    pending.get('a')!(run({ runId: 'a', status: 'running' }));
    await Promise.resolve();
    await Promise.resolve();
    void poller.tick(runs, 5000);
    expect(asked.filter((x) => x === 'a')).toHaveLength(2);
    expect(isLive(run({ status: 'cancelled' }))).toBe(false);
  });
});
