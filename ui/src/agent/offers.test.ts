import { describe, expect, it } from 'vitest';
import { mainArtifact, referenceRequests, runOffers, withoutReference, type ComposerReference } from './offers';

const snapshot = {
  approvals: [
    { id: 'ap-done', status: 'approved', title: '旧计划' },
    { id: 'ap-1', status: 'pending', title: '<b>计划</b>' },
    { id: 'ap-2', status: 'pending', title: '第二个' },
  ],
  clarifications: [
    { id: 'cl-0', status: 'pending' },
    { id: 'cl-1', status: 'pending', question: '要几张？', context_hash: ' h1 ' },
    { id: 'cl-2', status: 'pending', question: '另一个', context_hash: 'h2' },
  ],
  pendingLocalTask: { callId: 'call-1', provider: 'codex' },
};

describe('what the Agent card offers', () => {
  it.each([
    // status, approval id, clarification id, feedback, cancel, local task call id
    ['awaiting_approval', 'ap-1', null, false, true, null],
    ['awaiting_clarification', null, 'cl-1', false, true, null],
    ['awaiting_result_feedback', null, null, true, true, null],
    ['awaiting_local_task', null, null, false, true, 'call-1'],
    ['running', null, null, false, true, null],
    ['succeeded', null, null, false, false, null],
    ['failed', null, null, false, false, null],
    ['cancelled', null, null, false, false, null],
  ])('%s', (status, approval, clarification, feedback, cancel, call) => {
    const o = runOffers({ status, snapshot });
    expect(o.approval?.id ?? null).toBe(approval);
    expect(o.clarification?.id ?? null).toBe(clarification);
    expect(o.feedback).toBe(feedback);
    expect(o.cancel).toBe(cancel);
    expect(o.localTask?.callId ?? null).toBe(call);
  });

  it('hands the clarification back with its context hash unchanged and keeps markup as text', () => {
    expect(runOffers({ status: 'awaiting_clarification', snapshot }).clarification).toEqual({
      id: 'cl-1',
      contextHash: ' h1 ',
      question: '要几张？',
    });
    expect(runOffers({ status: 'awaiting_approval', snapshot }).approval?.title).toBe('<b>计划</b>');
  });

  it.each([
    ['a snapshot that is not an object', null],
    ['lists of the wrong shape', { approvals: 'x', clarifications: [1, null], pendingLocalTask: [] }],
    ['a local task without a call id', { pendingLocalTask: { provider: 'codex' } }],
  ])('offers nothing on %s', (_, bad) => {
    for (const status of ['awaiting_approval', 'awaiting_clarification', 'awaiting_local_task']) {
      const o = runOffers({ status, snapshot: bad });
      expect([o.approval, o.clarification, o.localTask]).toEqual([null, null, null]);
    }
  });
});

describe('the main artifact', () => {
  const a = (id: string, role: string) => ({ id, role });
  it.each([
    ['a final result after a stage result', [a('s', 'stage_result'), a('f', 'final_result')], 'f'],
    [
      'a full-page screenshot before a viewport one',
      [a('v', 'viewport_screenshot'), a('p', 'full_page_screenshot')],
      'p',
    ],
    ['a viewport screenshot over others', [a('c', 'control_reference'), a('v', 'viewport_screenshot')], 'v'],
    ['else the first', [a('c', 'control_reference'), a('s', 'stage_result')], 'c'],
    ['none of an empty list', [], null],
  ])('%s', (_, visible, id) => {
    expect(mainArtifact(visible)?.id ?? null).toBe(id);
  });
});

describe('the composer references', () => {
  const ref = (assetId: string): ComposerReference => ({ assetId, nodeId: null, name: assetId, thumb: null });
  const refs = [ref('a'), ref('b'), ref('c')];

  it('numbers each reference by its place', () => {
    expect(referenceRequests(refs).map((r) => r.promptToken)).toEqual(['@图1', '@图2', '@图3']);
  });

  it.each([
    ['the first: the later tokens move up', 0, '@图1 把 @图2 放进 @图3', ' 把 @图1 放进 @图2', ['b', 'c']],
    ['the middle one', 1, '@图1 和 @图2 和 @图3，@图2', '@图1 和  和 @图2，', ['a', 'c']],
    ['the last; a token past the list stays', 2, '@图3 @图9 @图1', ' @图9 @图1', ['a', 'b']],
  ])('taking out %s', (_, index, goal, after, left) => {
    const next = withoutReference(goal, refs, index);
    expect(next.goal).toBe(after);
    expect(next.refs.map((r) => r.assetId)).toEqual(left);
  });
});
