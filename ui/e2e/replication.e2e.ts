// 视频复刻 of an open project against the real back end and the fake cloud: a new case is stored at
// once, its reference video comes from the library, its analysis and rewrite run through the
// cloud, and a video generated from the result is imported and exported; a Douyin share text is
// fetched (its page, acted by the host's headless window, is a protected video) and a finished
// acquisition gives a case its reference.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Asset, ProjectImportResult } from '../src/ipc/types';
import { GENERATE, signIn, startFakeCloud, type FakeCloud } from './fakeCloud';
import { actInDouyinWindow, pageResult } from './fakeDouyin';
import { invoke, queueDialog, shoot, useSession } from './harness';
import { makeClip } from './pictures';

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

const listCases = () =>
  invoke<Record<string, unknown>[]>(session.host, 'video_replication', { projectId, action: 'case-list', data: {} });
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

  it('keeps refused preferences on screen, stores a product, and makes the result a video imported and exported', async () => {
    const { page } = session;
    const manager = page.getByTestId('replication');
    await expect
      .poll(async () => manager.getByTestId('rep-credits').innerText())
      .toBe('视频分析 5 积分 · 文案改写 1 积分');

    // A product without a name is refused by the back end; the edit stays.
    await manager.getByRole('button', { name: '偏好设置' }).click();
    const prefs = manager.getByTestId('rep-prefs');
    await prefs.getByRole('textbox', { name: '默认人设' }).fill('门店店长，说话干脆');
    await prefs.getByRole('button', { name: '添加产品' }).click();
    await prefs.getByRole('textbox', { name: '产品介绍' }).fill('316 不锈钢保温杯，12 小时保温');
    await prefs.getByRole('button', { name: '保存偏好' }).click();
    await expect.poll(() => prefs.getByTestId('rep-prefs-error').innerText()).toBe('名称需为 1–100 个字。 详情');
    expect(await prefs.getByRole('textbox', { name: '默认人设' }).inputValue()).toBe('门店店长，说话干脆');
    const stored = join(session.host.libraryRoot, 'video-replication', 'preferences.json');
    expect(existsSync(stored)).toBe(false);
    await prefs.getByRole('textbox', { name: '产品名称' }).fill('保温杯');
    await prefs.getByRole('button', { name: '保存偏好' }).click();
    await prefs.getByText('已保存').waitFor();
    expect(JSON.parse(readFileSync(stored, 'utf8'))).toMatchObject({
      persona: '门店店长，说话干脆',
      products: [{ name: '保温杯', description: '316 不锈钢保温杯，12 小时保温' }],
    });
    await shoot(page, 'replication-preferences');

    // The first case's result becomes a video through the cloud's Seedance.
    const clipFile = makeClip(join(session.fakes, 'made.mp4'));
    await cloud.script(GENERATE, [
      { body: { status: 'queued', remote_task_id: 'R-REP' } },
      { body: { status: 'succeeded', artifact: await cloud.artifact('/made.mp4', clipFile, 'video/mp4') } },
      { body: {} },
    ]);
    const first = (await listCases()).find((c) => c.step === 4)!;
    await manager.getByTestId('rep-case').nth(1).click();
    const generate = manager.getByTestId('rep-generate');
    await expect.poll(() => generate.getByRole('combobox', { name: '产品' }).inputValue()).not.toBe('');
    await generate.getByRole('combobox', { name: '时长' }).selectOption('6');
    await generate.getByRole('button', { name: '生成视频' }).click();
    await expect
      .poll(() => generate.getByTestId('rep-generate-state').getAttribute('data-state'), { timeout: 60_000 })
      .toBe('completed');
    const jobs = await invoke<Record<string, unknown>[]>(session.host, 'video_replication', {
      projectId,
      action: 'list',
      data: {},
    });
    const job = jobs.find((j) => j.operation === 'generate')!;
    expect(job).toMatchObject({
      caseId: first.id,
      duration: 6,
      ratio: '9:16',
      product: { name: '保温杯' },
      generationJobId: `replication-${job.id as string}`,
    });
    const sent = (await cloud.requests(GENERATE))
      .map((b) => JSON.parse(b) as Record<string, unknown>)
      .filter((b) => !b.action);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ media: 'video', prompt: first.rewrittenText });
    await generate.getByTestId('rep-output').waitFor();
    await shoot(page, 'replication-generated');

    await generate.getByRole('button', { name: '导入素材库' }).click();
    await expect.poll(() => generate.getByTestId('rep-generate-state').getAttribute('data-state')).toBe('imported');
    expect(record(job.id as string)).toMatchObject({ state: 'imported', outputAssetId: job.outputAssetId });
    const [asset] = await invoke<Asset[]>(session.host, 'get_assets_by_ids', { assetIds: [job.outputAssetId] });
    expect(asset.ext).toBe('mp4');
    const tags = await invoke<{ name: string }[]>(session.host, 'list_asset_tags', { assetId: asset.id });
    expect(tags.map((t) => t.name)).toContain('#ai生成');

    const target = join(session.host.dir, '导出', '复刻.mp4');
    mkdirSync(join(session.host.dir, '导出'));
    await queueDialog(session.host, target);
    await generate.getByRole('button', { name: '导出视频…' }).click();
    await expect.poll(() => existsSync(target)).toBe(true);
    expect(statSync(target).size).toBe(statSync(clipFile).size);
    await shoot(page, 'replication-imported');
  });

  it('fetches a Douyin share text per case, offers a retry when it fails, and takes a finished one', async () => {
    const { page } = session;
    const manager = page.getByTestId('replication');
    await manager.getByRole('button', { name: '新建复刻任务' }).click();
    await expect.poll(async () => (await listCases()).length).toBe(3);
    const fresh = (await listCases()).find((c) => !c.referenceId)!;
    // The preference saved above is where new cases start.
    expect(fresh.persona).toBe('门店店长，说话干脆');
    await manager.getByRole('radio', { name: '抖音分享' }).check();
    await manager
      .getByRole('textbox', { name: '抖音分享文字' })
      .fill('7.66 复制打开抖音，看看【作品】 https://v.douyin.com/iRNBho5s/ 好看');
    // The short link leads to a work that is a protected video.
    const work = '7301234567890123456';
    await actInDouyinWindow(session.host, {
      onNextLoad: [
        { link: `https://www.iesdouyin.com/share/video/${work}/` },
        { result: pageResult(work, { blocked: 'protected', urls: [] }) },
      ],
    });
    await manager.getByRole('button', { name: '获取视频', exact: true }).click();
    const row = manager.getByTestId('rep-acquisition');
    // The attempt ends failed with the reason and can be retried.
    await expect.poll(() => row.getAttribute('data-state'), { timeout: 30_000 }).toBe('failed');
    await expect(row.innerText()).resolves.toContain('此视频受播放保护，无法获取');
    await row.getByRole('button', { name: '重新获取' }).waitFor();
    expect(record(fresh.id as string).shareText).toContain('v.douyin.com');
    const acquisitions = await invoke<Record<string, unknown>[]>(session.host, 'video_replication', {
      projectId,
      action: 'douyin-list',
      data: { caseId: fresh.id },
    });
    expect(acquisitions).toHaveLength(1);
    expect(acquisitions[0]).toMatchObject({
      kind: 'douyin',
      caseId: fresh.id,
      sourceUrl: 'https://v.douyin.com/iRNBho5s/',
    });
    await shoot(page, 'replication-douyin');

    // A finished acquisition of this case (as the window would leave it) gives the case its video.
    const reference = await invoke<{ id: string; name: string }>(session.host, 'video_replication', {
      projectId,
      action: 'reference',
      data: { assetId: clip.id },
    });
    const ready = 'd'.repeat(32);
    mkdirSync(join(session.host.libraryRoot, 'video-replication', ready));
    writeFileSync(
      join(session.host.libraryRoot, 'video-replication', ready, 'record.json'),
      JSON.stringify({
        id: ready,
        kind: 'douyin',
        projectId,
        caseId: fresh.id,
        shareText: record(fresh.id as string).shareText,
        state: 'ready',
        message: '参考视频已获取',
        reference,
        createdAt: new Date().toISOString(),
      }),
    );
    await manager.getByTestId('rep-video').locator('video').waitFor({ timeout: 30_000 });
    await expect.poll(() => record(fresh.id as string).referenceId).toBe(reference.id);
    expect(record(fresh.id as string).step).toBe(2);
    await shoot(page, 'replication-douyin-ready');
  });
});
