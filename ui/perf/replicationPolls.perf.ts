// @vitest-environment jsdom
// The case list of 视频复刻 under its 2.5 s poll with a long history, in the page alone (run by
// hand: `npm run perf -- replicationPolls`): QV_PERF_RECORDS records (500 unless said) listed as
// cases with an analyze job each, answered by a stand-in back end. Printed: React commits and their
// render time per poll while the reply is unchanged and while one case changes per poll, and the
// time a poll takes in the page (reply compared, and drawn when changed).
import { createElement, Profiler } from 'react';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterAll, it, vi } from 'vitest';
import { installTestBackend } from '../src/common/testBackend';
import { setTransport } from '../src/ipc/client';
import { ReplicationManager } from '../src/video/replication/ReplicationManager';
import { ms, stats } from './stats';

const RECORDS = Number(process.env.QV_PERF_RECORDS ?? 500);
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterAll(() => setTransport(null));

const hex = (n: number, tag: string) => (tag + n.toString(16)).padStart(32, '0');

function listing(renamed: number) {
  return Array.from({ length: RECORDS / 2 }, (_, i) => ({
    id: hex(i, 'c'),
    kind: 'case',
    projectId: 'p1',
    title: i < renamed ? `改名 ${i}` : `复刻任务 ${i}`,
    step: 2,
    sourceMethod: 'local',
    createdAt: new Date(Date.UTC(2026, 0, 1) + (RECORDS - i) * 60_000).toISOString(),
    analysisJob: {
      id: hex(i, 'a'),
      state: 'analyzed',
      analysis: '镜头一：产品特写。'.repeat(20),
      createdAt: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
    },
  }));
}

it(`counts the renders of ${RECORDS} records polled`, async () => {
  // The clock stays real so that a poll's time in the page can be read.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  let renamed = 0;
  let tickStart = 0;
  const pollTimes: number[] = [];
  installTestBackend({
    video_replication: (a) => {
      if (a.action !== 'case-list') return a.action === 'preferences' ? { products: [] } : { services: [] };
      tickStart = performance.now();
      // Answered after this tick's own work: the time until the page is done is taken below.
      return listing(renamed);
    },
  });
  const commits: number[] = [];
  const root = createRoot(document.body.appendChild(document.createElement('div')));
  await act(async () => {
    root.render(
      createElement(
        Profiler,
        { id: 'rep', onRender: (_id: string, _phase: string, duration: number) => commits.push(duration) },
        createElement(ReplicationManager, { projectId: 'p1', onClose: () => {} }),
      ),
    );
    await vi.advanceTimersByTimeAsync(100);
  });
  const drawn = document.querySelectorAll('[data-testid="rep-case"]').length;

  const poll = async () => {
    const before = commits.length;
    await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
    pollTimes.push(performance.now() - tickStart);
    return commits.slice(before);
  };
  const still: number[][] = [];
  for (let i = 0; i < 10; i++) still.push(await poll());
  const stillTimes = pollTimes.splice(0);
  const moving: number[][] = [];
  for (let i = 0; i < 10; i++) {
    renamed++;
    moving.push(await poll());
  }
  const movingTimes = pollTimes.splice(0);
  const renders = (v: number[][]) => v.map((c) => c.length);
  const durations = (v: number[][]) => v.flat();
  console.log(
    [
      `视频复刻 case list, ${RECORDS} records (${drawn} cases drawn), stand-in back end, jsdom`,
      `unchanged polls: commits per poll ${JSON.stringify(renders(still))}; poll in the page ${JSON.stringify(stats(stillTimes))}`,
      `changed polls: commits per poll ${JSON.stringify(renders(moving))}; render ${JSON.stringify(stats(durations(moving)))} (${ms(stats(durations(moving)).median)} median); poll in the page ${JSON.stringify(stats(movingTimes))}`,
    ].join('\n'),
  );
  act(() => root.unmount());
  vi.useRealTimers();
});
