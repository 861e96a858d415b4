import { describe, expect, it } from 'vitest';
import { answerFromJob, CANCELLED, FAILED, NO_IMAGES, readGenerationRequest } from './answer';

const ids = { jobId: 'j1', turnKey: 't1' };
const submitted = { submitted: { jobId: 'j1', turnKey: 't1', sessionNodeId: 'gen-prompt:j1:t1:0' } };

describe('generation answers from the job', () => {
  it.each([
    ['no job stored yet', null, null],
    ['a running job', { status: 'running', images: [], error: null }, submitted],
    ['a queued job', { status: 'queued', images: [], error: null }, submitted],
    [
      'a finished job',
      { status: 'done', images: ['/s/a.png', '/s/b.png'], error: null },
      { images: ['/s/a.png', '/s/b.png'] },
    ],
    ['a finished job without pictures', { status: 'done', images: [], error: null }, { error: NO_IMAGES }],
    ['a failed job', { status: 'failed', images: [], error: '额度不足' }, { error: '额度不足' }],
    ['a failed job without a reason', { status: 'failed', images: [], error: null }, { error: FAILED }],
    ['a cancelled job', { status: 'cancelled', images: [], error: null }, { error: CANCELLED }],
  ])('%s', (_, report, answer) => {
    expect(answerFromJob(report, ids)).toEqual(answer);
  });

  it('repeats the request as the back end compares it, ratio null when absent', () => {
    expect(readGenerationRequest({ id: 'g', prompt: '一只猫', images: ['/a.png'] })).toEqual({
      id: 'g',
      prompt: '一只猫',
      images: ['/a.png'],
      ratio: null,
    });
    expect(readGenerationRequest(null)).toBeNull();
    expect(readGenerationRequest({ prompt: 'x' })).toBeNull();
  });
});
