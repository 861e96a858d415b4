// The Douyin share source of 视频复刻 against the real back end, its acquisition window played by
// the test host's headless window and the fake Douyin site as the media host: an attempt whose
// page shows nothing without a login asks for one, 登录后获取 opens the window for it and, once
// logged in, the work is downloaded with the login's cookie and bound to the case; 取消 closes
// the window and leaves the case without a reference; a failed attempt (a picture post, a login
// window the user closed) is offered again with 重新获取.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { ProjectImportResult } from '../src/ipc/types';
import { actInDouyinWindow, douyinWindow, pageResult, startFakeDouyin, type FakeDouyin } from './fakeDouyin';
import { invoke, shoot, useSession } from './harness';

const PROJECT = '抖音复刻';
const VIDEO_ID = '7301234567890123456';
const SHORT_LINK = 'https://v.douyin.com/iRNBho5s/';
const SHARE_PAGE = `https://www.iesdouyin.com/share/video/${VIDEO_ID}/`;
const DETAIL = `https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=${VIDEO_ID}`;
let douyin: FakeDouyin;
let projectId = '';

const session = useSession({
  peers: async (fakes) => {
    // A background attempt gives up after 3 s here, so that the login offer comes quickly.
    douyin = await startFakeDouyin(fakes, VIDEO_ID, 3_000);
    return { args: ['--douyin-config', douyin.config], stop: () => douyin.stop() };
  },
  seed: async (host) => {
    projectId = (await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT })).project.id;
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
    await page.getByRole('button', { name: '视频复刻' }).click();
    await page.getByTestId('replication').waitFor();
  },
});

type Json = Record<string, unknown>;
const record = (id: string) =>
  JSON.parse(readFileSync(join(session.host.libraryRoot, 'video-replication', id, 'record.json'), 'utf8')) as Json;
const acquisitions = (caseId: string) =>
  invoke<Json[]>(session.host, 'video_replication', { projectId, action: 'douyin-list', data: { caseId } });
const cases = () => invoke<Json[]>(session.host, 'video_replication', { projectId, action: 'case-list', data: {} });

/** A new case taking its video from a Douyin share text, and its id. */
async function newDouyinCase(share: string): Promise<{ caseId: string; row: Locator }> {
  const manager = session.page.getByTestId('replication');
  const before = (await cases()).length;
  await manager.getByRole('button', { name: '新建复刻任务' }).click();
  await expect.poll(async () => (await cases()).length).toBe(before + 1);
  const caseId = (await cases()).find((c) => !c.referenceId && !c.acquisition)!.id as string;
  await manager.getByRole('radio', { name: '抖音分享' }).check();
  await manager.getByRole('textbox', { name: '抖音分享文字' }).fill(share);
  return { caseId, row: manager.getByTestId('rep-acquisition') };
}

describe('抖音分享', () => {
  it('asks for a login when the page shows nothing, and fetches the work once the window has logged in', async () => {
    const { page, host } = session;
    const manager = page.getByTestId('replication');
    const { caseId, row } = await newDouyinCase(`7.66 复制打开抖音，看看【一只猫】 ${SHORT_LINK} 好看`);
    // Without a login the short link leads to the share page, which shows no work.
    await actInDouyinWindow(host, { onNextLoad: [{ link: SHARE_PAGE }] });
    await manager.getByRole('button', { name: '获取视频', exact: true }).click();
    await expect.poll(() => row.getAttribute('data-state'), { timeout: 30_000 }).toBe('needs_login');
    await expect(row.innerText()).resolves.toContain('后台未读取到视频，可打开抖音窗口继续获取');
    // It was tried in a hidden, muted window of its own profile, which is gone again.
    const background = await douyinWindow(host);
    expect(background).toMatchObject({ exists: false, opened: 1 });
    expect(background.last).toMatchObject({
      title: 'Quorvelle · 抖音视频获取',
      width: 1100,
      height: 800,
      visible: false,
      muted: true,
      dataDir: join(host.dir, 'data', 'replication-douyin-browser'),
      history: ['about:blank', SHORT_LINK, SHARE_PAGE],
    });
    await shoot(page, 'douyin-needs-login');

    // 登录后获取: the window shows itself and waits for the user.
    await row.getByRole('button', { name: '登录后获取' }).click();
    await expect.poll(async () => (await douyinWindow(host)).opened).toBe(2);
    expect(await douyinWindow(host)).toMatchObject({ exists: true, visible: true, url: SHORT_LINK });
    const listed = (await (
      await fetch(`${host.url}__windows`, { headers: { Authorization: `Bearer ${host.token}` } })
    ).json()) as Json[];
    expect(listed.find((w) => w.label === 'replication-douyin')).toMatchObject({ page: SHORT_LINK, visible: true });
    await expect.poll(() => row.getAttribute('data-state')).toBe('waiting');
    await expect(row.innerText()).resolves.toContain('正在读取抖音页面，如出现验证请在窗口内完成');
    await row.getByRole('button', { name: '取消' }).waitFor();
    // The page's own detail answer (no work before the login) is handed to its observer once more.
    expect(await actInDouyinWindow(host, { link: SHARE_PAGE })).toBeNull();
    const anonymous = { status_code: 0, aweme_detail: null };
    expect(await actInDouyinWindow(host, { detail: { url: DETAIL, body: anonymous } })).toBeNull();
    await expect.poll(async () => (await douyinWindow(host)).inspected).toContainEqual(anonymous);
    await shoot(page, 'douyin-login-window');

    // The user logs in; the page goes back to the work and its observer finds it.
    expect(await actInDouyinWindow(host, { cookie: 'sessionid=s1' })).toBeNull();
    expect(await actInDouyinWindow(host, { link: SHARE_PAGE })).toBeNull();
    expect(await actInDouyinWindow(host, { result: pageResult(VIDEO_ID) })).toBeNull();

    // Ready: the case takes the reference and moves on to its next step.
    await expect.poll(async () => (await acquisitions(caseId))[0].state, { timeout: 60_000 }).toBe('ready');
    const [done] = await acquisitions(caseId);
    expect(done).toMatchObject({
      state: 'ready',
      message: '参考视频已获取',
      videoId: VIDEO_ID,
      originalUrl: `https://www.douyin.com/video/${VIDEO_ID}`,
    });
    const reference = done.reference as Json;
    expect(reference).toMatchObject({ name: '一只猫的短片.mp4', origin: 'douyin', sourceUrl: SHORT_LINK });
    // The download went with the login the window made, and left nothing behind.
    expect(douyin.lines).toContain('media-cookie sessionid=s1');
    expect(existsSync(join(host.libraryRoot, 'video-replication', done.id as string, 'download.mp4'))).toBe(false);
    expect((await douyinWindow(host)).exists).toBe(false);
    await manager.getByTestId('rep-video').locator('video').waitFor({ timeout: 30_000 });
    await expect.poll(() => record(caseId).referenceId).toBe(reference.id);
    expect(record(caseId).step).toBe(2);
    await shoot(page, 'douyin-login-ready');
  });

  it('cancels an attempt with 取消, and fetches a failed one again with 重新获取', async () => {
    const { page, host } = session;
    const manager = page.getByTestId('replication');
    const { caseId, row } = await newDouyinCase(`https://www.douyin.com/video/${VIDEO_ID}`);
    await manager.getByRole('button', { name: '获取视频', exact: true }).click();
    await expect.poll(() => row.getAttribute('data-state'), { timeout: 30_000 }).toBe('needs_login');
    await row.getByRole('button', { name: '登录后获取' }).click();
    await expect.poll(() => row.getAttribute('data-state')).toBe('waiting');
    const opened = (await douyinWindow(host)).opened;
    expect((await douyinWindow(host)).visible).toBe(true);

    // 取消 while the window waits for the user: the window goes and the attempt stays cancelled.
    await row.getByRole('button', { name: '取消' }).click();
    await expect.poll(() => row.getAttribute('data-state')).toBe('cancelled');
    expect((await douyinWindow(host)).exists).toBe(false);
    const [cancelled] = await acquisitions(caseId);
    expect(cancelled).toMatchObject({ state: 'cancelled', message: '已取消视频获取' });
    expect(cancelled.reference ?? null).toBeNull();
    await expect(row.innerText()).resolves.toContain('已取消');
    // Nothing more reaches it: the page is gone, and the record still says cancelled.
    expect(await actInDouyinWindow(host, { result: pageResult(VIDEO_ID) })).toContain('no web view');
    expect(record(cancelled.id as string).state).toBe('cancelled');
    expect(record(caseId).referenceId ?? null).toBeNull();
    await row.getByRole('button', { name: '重新获取' }).waitFor();
    await shoot(page, 'douyin-cancelled');

    // Retried, the page turns out to be a picture post: the attempt fails with the reason.
    await actInDouyinWindow(host, { onNextLoad: [{ result: pageResult(VIDEO_ID, { blocked: 'image', urls: [] }) }] });
    await row.getByRole('button', { name: '重新获取' }).click();
    await expect.poll(() => row.getAttribute('data-state'), { timeout: 30_000 }).toBe('failed');
    expect((await douyinWindow(host)).opened).toBe(opened + 1);
    await expect(row.innerText()).resolves.toContain('此链接为图文作品，请选择视频');
    expect(record(caseId).referenceId ?? null).toBeNull();
    await shoot(page, 'douyin-failed');

    // Retried once more, the page reaches the capture bridge too late and its result is read from
    // the page instead; the login of the earlier window still holds in the kept profile.
    await actInDouyinWindow(host, {
      onNextLoad: [{ result: pageResult(VIDEO_ID, { name: '第二只猫' }), bridge: false }],
    });
    await row.getByRole('button', { name: '重新获取' }).click();
    await expect.poll(async () => (await acquisitions(caseId))[0].state, { timeout: 60_000 }).toBe('ready');
    const [ready] = await acquisitions(caseId);
    expect(ready.id).toBe(cancelled.id);
    expect(ready.reference as Json).toMatchObject({ name: '第二只猫.mp4', origin: 'douyin' });
    expect(douyin.lines.filter((l) => l === 'media-cookie sessionid=s1')).toHaveLength(2);
    await manager.getByTestId('rep-video').locator('video').waitFor({ timeout: 30_000 });
    await expect.poll(() => record(caseId).referenceId).toBe((ready.reference as Json).id);
    await shoot(page, 'douyin-retried');
  });

  it('fails an attempt whose login window the user closes, and offers it again', async () => {
    const { page, host } = session;
    const manager = page.getByTestId('replication');
    const { caseId, row } = await newDouyinCase(`https://www.douyin.com/video/${VIDEO_ID}`);
    await manager.getByRole('button', { name: '获取视频', exact: true }).click();
    await expect.poll(() => row.getAttribute('data-state'), { timeout: 30_000 }).toBe('needs_login');
    await row.getByRole('button', { name: '登录后获取' }).click();
    await expect.poll(() => row.getAttribute('data-state')).toBe('waiting');
    expect(await actInDouyinWindow(host, { close: true })).toBeNull();
    await expect.poll(() => row.getAttribute('data-state'), { timeout: 30_000 }).toBe('failed');
    await expect(row.innerText()).resolves.toContain('获取窗口已关闭，请重试');
    expect((await douyinWindow(host)).exists).toBe(false);
    expect(record(caseId).referenceId ?? null).toBeNull();
    await row.getByRole('button', { name: '重新获取' }).waitFor();
    await row.getByRole('button', { name: '登录后获取' }).waitFor({ state: 'detached' });
    await shoot(page, 'douyin-window-closed');
  });
});
