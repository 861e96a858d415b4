import { beforeEach, describe, expect, it } from 'vitest';
import { installTestBackend, type TestBackend } from '../../common/testBackend';
import { CONFLICT } from '../workflowDoc';
import { stopMayLift, stopProjectRuns } from './stopRuns';
import { card, doc, run } from './testDocs';

describe('stopping the runs of a project', () => {
  let b: TestBackend;
  let stored: { revision: number; document: unknown };
  let conflicts: number;
  beforeEach(() => {
    conflicts = 0;
    b = installTestBackend({
      canvas_workflow_get: () => stored,
      canvas_workflow_save: ({ revision, document }) => {
        if (conflicts > 0) {
          conflicts--;
          // Another window saved meanwhile.
          stored = { ...stored, revision: stored.revision + 1 };
          throw new Error(CONFLICT);
        }
        if (revision !== stored.revision) throw new Error(CONFLICT);
        stored = { revision: stored.revision + 1, document };
        return stored.revision;
      },
      cancel_codex_create: () => null,
      cancel_codex_describe: () => null,
      agent_ds_workflow_cancel: () => null,
      cloud_agent_cancel: () => ({}),
      comfy_video: () => ({}),
    });
  });

  const runs = () => (stored.document as { runs: Record<string, unknown>[] }).runs;

  it('saves every active run stopped before any cancel goes out, then cancels each started step', async () => {
    stored = {
      revision: 4,
      document: doc([card('g'), card('d', 'instruction'), card('v', 'comfy-video'), card('a', 'agent'), card('c')], {
        runs: [
          run('r1', 'running', ['g', 'd', 'v'], {
            steps: {
              g: { status: 'running', handle: { jobId: 'J', turnKey: 'T' } },
              d: { status: 'starting', handle: { describeJobIds: ['d1', 'd2'] } },
              v: { status: 'pending' },
            },
          }),
          run('r2', 'waiting', ['a'], { steps: { a: { status: 'waiting', handle: { requestId: 'R' } } } }),
          run('r3', 'done', ['c'], { steps: { c: { status: 'done' } } }),
        ],
      }),
    };
    conflicts = 1;
    expect(await stopProjectRuns('p')).toBe(2);
    expect(runs().map((r) => r.status)).toEqual(['stopped', 'stopped', 'done']);
    expect(runs()[0].steps).toEqual({
      g: { status: 'cancelled', handle: { jobId: 'J', turnKey: 'T' } },
      d: { status: 'cancelled', handle: { describeJobIds: ['d1', 'd2'] } },
      v: { status: 'pending' },
    });
    const names = b.calls.map(([c]) => c);
    const lastSave = names.lastIndexOf('canvas_workflow_save');
    expect(names.slice(lastSave + 1).sort()).toEqual([
      'agent_ds_workflow_cancel',
      'cancel_codex_create',
      'cancel_codex_describe',
      'cancel_codex_describe',
    ]);
    expect(b.argsOf('cancel_codex_describe').map((a) => a.jobId)).toEqual(['d1', 'd2']);
  });

  it('stops the single run of an older document and leaves it in the list', async () => {
    stored = { revision: 1, document: doc([card('a')], { run: run('old', 'running', ['a']) }) };
    expect(await stopProjectRuns('p')).toBe(1);
    expect(stored.document).toMatchObject({ run: null, runs: [{ id: 'old', status: 'stopped' }] });
  });

  it('saves nothing when no run is active', async () => {
    stored = { revision: 1, document: doc([card('a')], { runs: [run('r', 'failed', ['a'])] }) };
    expect(await stopProjectRuns('p')).toBe(0);
    expect(b.argsOf('canvas_workflow_save')).toHaveLength(0);
  });

  it.each<[string, boolean]>([
    ['请先停止项目内的工作流', true],
    ['请先停止当前运行的工作流再封装', true],
    ['项目仍有未完成任务（生成 1，Agent 0），请等待任务终态且已接受结果完成入库后再删除', true],
    ['暂不能迁移资料目录：工作流 1 项尚未结束，请先完成或取消后重试', true],
    ['暂不能迁移资料目录：云端 Agent 1 项尚未结束，请先完成或取消后重试', false],
    ['项目素材或文件已变化，请重新打开删除确认', false],
  ])('offers a stop beside %s: %s', (text, offered) => {
    expect(stopMayLift(text)).toBe(offered);
  });
});
