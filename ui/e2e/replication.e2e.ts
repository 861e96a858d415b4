// 视频复刻 of an open project against the real back end and the fake cloud: a new case is stored at
// once, its reference video comes from the library, and its analysis runs through the cloud.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { invoke, queueDialog, shoot, useSession } from './harness';

const PROJECT = '复刻画板';
const UNDERSTAND = '/functions/v1/understand-proxy';
const ANALYSIS = '镜头一：产品特写，口播“三秒上手”。\n镜头二：使用场景。';
const REWRITE = '镜头一：新品特写，口播“一键出片”。';
let cloud: FakeCloud;
let projectId = '';
let clip: Asset;

const session = useSession({
  peers: async () => {
    cloud = await startFakeCloud();
    // The page asks what is offered when the manager opens; then the analysis is created and
    // answered at once.
    await cloud.script(UNDERSTAND, [
      {
        body: {
          services: [
            { operation: 'video-analysis', available: true, credits: 5 },
            { operation: 'text-rewrite', available: true, credits: 1 },
          ],
        },
      },
      { body: { job_id: 'job-1', status: 'succeeded', text: ANALYSIS } },
      { body: { job_id: 'job-2', status: 'succeeded', text: REWRITE } },
    ]);
    return { env: cloud.hostEnv, args: cloud.hostArgs, stop: () => cloud.stop() };
  },
  seed: async (host) => {
    await signIn(host, cloud);
    projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
    const path = join(host.dir, '参考.mp4');
    execFileSync('ffmpeg', [
      '-v',
      'error',
      '-f',
      'lavfi',
      '-i',
      'testsrc=size=320x180:rate=25:duration=3',
      '-pix_fmt',
      'yuv420p',
      path,
    ]);
    clip = (await invoke<Asset[]>(host, 'import_files', { sources: [path], projectId: null }))[0];
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
  },
});

const record = (id: string) =>
  JSON.parse(readFileSync(join(session.host.libraryRoot, 'video-replication', id, 'record.json'), 'utf8')) as Record<
    string,
    unknown
  >;

describe('视频复刻', () => {
  it('saves a new case at once, takes a library video and analyses it in the cloud', async () => {
    const { page } = session;
    await page.getByRole('button', { name: '视频复刻' }).click();
    const manager = page.getByTestId('replication');
    await manager.getByText('还没有复刻任务').waitFor();
    await manager.getByRole('button', { name: '新建复刻任务' }).click();
    await manager.getByTestId('rep-case-view').waitFor();

    // Stored before anything else is done.
    const listed = async () =>
      invoke<Record<string, unknown>[]>(session.host, 'video_replication', {
        projectId,
        action: 'case-list',
        data: {},
      });
    await expect.poll(async () => (await listed()).length).toBe(1);
    const id = (await listed())[0].id as string;
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(record(id)).toMatchObject({ kind: 'case', projectId, title: '未命名复刻任务', step: 1 });
    expect(String(record(id).persona)).not.toBe('');

    // The reference from the library's videos.
    await manager.getByRole('radio', { name: '素材库视频' }).check();
    await expect.poll(() => record(id).sourceMethod).toBe('library');
    await manager.getByRole('button', { name: clip.name }).click();
    await manager.getByTestId('rep-video').locator('video').waitFor();
    await expect.poll(() => typeof record(id).referenceId).toBe('string');
    expect(record(id).step).toBe(2);
    await expect
      .poll(() =>
        manager
          .getByTestId('rep-video')
          .locator('video')
          .evaluate((v) => (v as HTMLVideoElement).readyState),
      )
      .toBeGreaterThan(0);

    // The analysis: offered with its credits, then run and taken into the case.
    await manager.getByRole('button', { name: '开始分析（5 积分）' }).click();
    await expect.poll(() => manager.getByTestId('rep-analysis-text').innerText(), { timeout: 60_000 }).toBe(ANALYSIS);
    await shoot(page, 'replication-analysis');
    await manager.getByRole('button', { name: '采用分析结果' }).click();
    await expect.poll(() => record(id).analysisText).toBe(ANALYSIS);
    expect(record(id).step).toBe(3);
    await expect.poll(() => manager.getByRole('textbox', { name: '分析文本' }).inputValue()).toBe(ANALYSIS);
    const creations = (await cloud.requests(UNDERSTAND))
      .map((b) => JSON.parse(b) as Record<string, unknown>)
      .filter((b) => b.action === 'create');
    expect(creations).toHaveLength(1);
    expect(creations[0].idempotency_key).toMatch(/^replication:[0-9a-f]{32}$/);
    expect(existsSync(join(session.host.libraryRoot, 'video-replication'))).toBe(true);
  });

  it('rewrites the analysis with a direction, and an edited result is stored with its job', async () => {
    const { page } = session;
    const manager = page.getByTestId('replication');
    const id = (
      await invoke<Record<string, unknown>[]>(session.host, 'video_replication', {
        projectId,
        action: 'case-list',
        data: {},
      })
    )[0].id as string;
    await manager.getByRole('textbox', { name: '改写方向' }).fill('换成新品，保留节奏');
    await manager.getByRole('textbox', { name: '人设' }).focus();
    await expect.poll(() => record(id).rewriteDirection).toBe('换成新品，保留节奏');

    await manager.getByRole('button', { name: '开始改写（1 积分）' }).click();
    await expect.poll(() => manager.getByTestId('rep-rewrite-text').innerText(), { timeout: 60_000 }).toBe(REWRITE);
    const sent = (await cloud.requests(UNDERSTAND))
      .map((b) => JSON.parse(b) as { action?: string; rewrite?: { inputText?: string } })
      .filter((b) => b.action === 'create');
    expect(sent).toHaveLength(2);
    expect(sent[1].rewrite?.inputText).toContain('换成新品，保留节奏');
    await manager.getByRole('button', { name: '采用改写结果' }).click();
    await expect.poll(() => record(id).step).toBe(4);
    expect(record(id).rewrittenText).toBe(REWRITE);

    const result = manager.getByRole('textbox', { name: '改写结果' });
    await result.fill(`${REWRITE}\n镜头二：门店。`);
    await manager.getByRole('textbox', { name: '改写方向' }).focus();
    await expect.poll(() => record(id).rewrittenText).toBe(`${REWRITE}\n镜头二：门店。`);
    const jobId = record(id).appliedRewriteId as string;
    expect(record(jobId)).toMatchObject({
      operation: 'rewrite',
      state: 'rewritten',
      rewrittenText: `${REWRITE}\n镜头二：门店。`,
    });
    await shoot(page, 'replication');
  });

  it('takes a file as the reference of another case; the first case keeps its own', async () => {
    const { page } = session;
    const manager = page.getByTestId('replication');
    await manager.getByRole('button', { name: '新建复刻任务' }).click();
    await expect.poll(() => manager.getByTestId('rep-case').count()).toBe(2);
    await manager.getByRole('radio', { name: '本机文件' }).check();
    await queueDialog(session.host, join(session.host.dir, '参考.mp4'));
    await manager.getByRole('button', { name: '选择视频文件…' }).click();
    await manager.getByTestId('rep-video').locator('video').waitFor();
    const cases = await invoke<Record<string, unknown>[]>(session.host, 'video_replication', {
      projectId,
      action: 'case-list',
      data: {},
    });
    expect(cases).toHaveLength(2);
    const [fresh, first] = cases;
    expect(fresh).toMatchObject({ sourceMethod: 'local', step: 2 });
    expect(fresh.referenceId).not.toBe(first.referenceId);
    expect(first.step).toBe(4);
  });
});
