// Starts the real back end (qv-test-host) on a temporary library and Debian's Chromium through
// playwright-core, for the end-to-end page tests.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';

export interface Host {
  url: string;
  token: string;
  dir: string;
  libraryRoot: string;
  process: ChildProcess;
  log: string[];
  env: Record<string, string>;
  args: string[];
}

/**
 * Starts a host on a new temporary library. The updater is pointed at a closed port on this
 * machine unless `env` names a feed, so that no test ever reaches the real release feed.
 */
export async function startHost(env: Record<string, string> = {}, args: string[] = []): Promise<Host> {
  const dir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  const libraryRoot = join(dir, 'library');
  mkdirSync(libraryRoot);
  // Imports also copy into the data folder, which by default lies in the user's pictures folder:
  // keep it inside the temporary folder too.
  mkdirSync(join(dir, 'data'));
  mkdirSync(join(dir, 'files'));
  writeFileSync(join(dir, 'data', 'file-workspace.json'), JSON.stringify({ root: join(dir, 'files'), places: [] }));
  return launch(dir, libraryRoot, env, ['--library-root', libraryRoot, ...args]);
}

async function launch(dir: string, libraryRoot: string, env: Record<string, string>, args: string[]): Promise<Host> {
  const bin = process.env.QV_TEST_HOST;
  if (!bin) throw new Error('QV_TEST_HOST names no qv-test-host program');
  const child = spawn(bin, ['--port', '0', ...args], {
    env: {
      ...process.env,
      QUORVELLE_APP_DATA_DIR: join(dir, 'data'),
      NO_COLOR: '1',
      QUORVELLE_UPDATER_ENDPOINT: 'https://127.0.0.1:9/api/desktop-update/{{target}}-{{arch}}',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log: string[] = [];
  child.stderr.on('data', (d) => log.push(String(d)));
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise<{ url: string; token: string }>((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`qv-test-host ended with ${code}: ${log.join('')}`)));
    lines.on('line', (line) => {
      if (line.startsWith('{"url"')) resolve(JSON.parse(line) as { url: string; token: string });
    });
  });
  const rest = args.slice();
  const at = rest.indexOf('--library-root');
  if (at >= 0) rest.splice(at, 2);
  return { ...ready, dir, libraryRoot, process: child, log, env, args: rest };
}

/**
 * What the program does on `restart_app`: once the host has logged the request, it is ended and
 * started again on the same data folder and settings (the stored library root, not the first
 * one). The old host's folders are kept.
 */
export async function restartHost(host: Host): Promise<Host> {
  await until('the page asks for a restart', async () => host.log.join('').includes('restart requested'));
  const ended = new Promise((r) => host.process.once('exit', r));
  host.process.kill('SIGTERM');
  await ended;
  return launch(host.dir, host.libraryRoot, host.env, host.args);
}

/**
 * The back end dies at once (kill -9: nothing is finished or written on the way out) and the
 * program is started again on the same data folder and settings. The old host's folders are kept.
 */
export async function crashHost(host: Host): Promise<Host> {
  const ended = new Promise((r) => host.process.once('exit', r));
  host.process.kill('SIGKILL');
  await ended;
  return launch(host.dir, host.libraryRoot, host.env, host.args);
}

export function stopHost(host: Host | undefined): void {
  if (!host) return;
  host.process.kill('SIGTERM');
  rmSync(host.dir, { recursive: true, force: true });
}

/** A command straight to the back end, as the page would send it. */
export async function invoke<T = unknown>(host: Host, cmd: string, args: unknown = {}): Promise<T> {
  const res = await fetch(`${host.url}invoke/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  const value: unknown = text ? JSON.parse(text) : null;
  if (!res.ok) throw new Error(typeof value === 'string' ? value : JSON.stringify(value));
  return value as T;
}

/** The text a command answers while its subsystem is not built yet, or null when it is there. */
export async function unavailable(host: Host, cmd: string): Promise<string | null> {
  try {
    await invoke(host, cmd, {});
    return null;
  } catch (e) {
    const text = (e as Error).message;
    return text === `命令 ${cmd} 暂不可用` || text.endsWith('is unsupported on this platform') ? text : null;
  }
}

/** The answer of the next file dialog the page opens. */
export async function queueDialog(host: Host, answer: unknown): Promise<void> {
  const res = await fetch(`${host.url}__dialog`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify(answer),
  });
  if (res.status !== 204) throw new Error(`queueing a dialog answer failed: ${res.status}`);
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  profile: string;
  errors: string[];
}

/**
 * Opens the page in Chromium. With `display` (an X display such as ":5") the browser is a real
 * window there at the screen's top left, its page the window's size, so that input made with X
 * tools reaches it as a user's would; else it runs headless.
 */
export async function openApp(host: Host, until = 'library-screen', guide = false, display?: string): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  if (display) quietWindow(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
    headless: !display,
    viewport: display ? null : { width: 1360, height: 860 },
    locale: 'zh-CN',
    ...(display && { env: { ...process.env, DISPLAY: display } }),
    args: [
      // A window has bars of its own: no warning about the missing sandbox there.
      ...(display ? ['--window-position=0,0', '--window-size=1360,1000', '--test-type'] : ['--headless']),
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // The onboarding guide offers itself on the first open of an empty library: only tests of the
  // guide want it.
  if (!guide) await context.addInitScript(() => localStorage.setItem('quorvelle.onboarding.seen', '1'));
  const page = context.pages()[0] ?? (await context.newPage());
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${host.url}#qvtoken=${host.token}`);
  await page.getByTestId(until).waitFor();
  return { context, page, profile, errors };
}

/** A browser window on `profile` offers no translation of the Chinese pages over them. */
export function quietWindow(profile: string): void {
  mkdirSync(join(profile, 'Default'), { recursive: true });
  writeFileSync(join(profile, 'Default', 'Preferences'), JSON.stringify({ translate: { enabled: false } }));
}

export async function closeApp(b: Browser | undefined): Promise<void> {
  if (!b) return;
  await b.context.close();
  rmSync(b.profile, { recursive: true, force: true });
}

/** Saves a picture of the page into the screenshot folder of this run (not committed). */
export async function shoot(page: Page, name: string): Promise<void> {
  const dir = process.env.QV_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

/** Pictures of the page at both window sizes people use, light and dark; leaves it light at the
 * suites' usual size. `resized` runs after each change of size, before its pictures (a fit of the
 * view a person would make there). */
export async function shootBoth(page: Page, name: string, resized?: () => Promise<void>): Promise<void> {
  for (const [width, height] of [
    [1280, 800],
    [1920, 1080],
  ])
    for (const theme of ['light', 'dark']) {
      await page.setViewportSize({ width, height });
      if (theme === 'light') await resized?.();
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await shoot(page, `${name}-${width}x${height}-${theme}`);
    }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
  await page.setViewportSize({ width: 1360, height: 860 });
}

/** Hands a URL to the deep-link handler, as a second launch of the program would. */
export async function deepLink(host: Host, url: string): Promise<void> {
  const res = await fetch(`${host.url}__deep_link`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}` },
    body: url,
  });
  if (res.status !== 204) throw new Error(`handing over a deep link failed: ${res.status}`);
}

/** What a test file's fakes ask of the host, and how they end. */
export interface HostSetup {
  env?: Record<string, string>;
  args?: string[];
  stop?: () => void | Promise<void>;
  /** An X display the page's browser shows its window on (see `openApp`). */
  display?: string;
}

export interface SessionOptions {
  /** Makes the fakes in `fakes` (a fresh folder, removed at the end) before the host starts. */
  peers?: (fakes: string) => HostSetup | void | Promise<HostSetup | void>;
  /** Work on the back end before the page opens (projects, imports). */
  seed?: (host: Host) => Promise<void>;
  /** Lets the page read and write the clipboard. */
  clipboard?: boolean;
  /** The test id the opened page shows once it is ready. */
  until?: string;
  /** Lets the onboarding guide offer itself, as on a first start. */
  guide?: boolean;
  /** Work in the opened page before the first test (open a screen). */
  ready?: (page: Page) => Promise<void>;
}

/** A host with its fakes and one opened page. */
export interface Session {
  host: Host;
  app: Browser;
  page: Page;
  fakes: string;
  stopPeers?: () => void | Promise<void>;
}

export async function openSession(o: SessionOptions = {}): Promise<Session> {
  const fakes = mkdtempSync(join(tmpdir(), 'qv-fakes-'));
  const s: Partial<Session> = { fakes };
  try {
    const setup = (await o.peers?.(fakes)) ?? {};
    s.stopPeers = setup.stop;
    s.host = await startHost(setup.env, setup.args);
    await o.seed?.(s.host);
    s.app = await openApp(s.host, o.until, o.guide, setup.display);
    s.page = s.app.page;
    if (o.clipboard)
      await s.app.context.grantPermissions(['clipboard-read', 'clipboard-write'], {
        origin: new URL(s.host.url).origin,
      });
    await o.ready?.(s.page);
    return s as Session;
  } catch (e) {
    await closeSession(s);
    throw e;
  }
}

export async function closeSession(s: Partial<Session> | undefined): Promise<void> {
  if (!s) return;
  await closeApp(s.app);
  stopHost(s.host);
  await s.stopPeers?.();
  if (s.fakes) rmSync(s.fakes, { recursive: true, force: true });
}

/**
 * One session for the whole test file: opened before the first test, a picture of the page saved
 * when a test fails, closed after the last. The returned object is filled in once it is open.
 */
export function useSession(o: SessionOptions = {}): Session {
  const s = {} as Session;
  beforeAll(async () => {
    Object.assign(s, await openSession(o));
  });
  afterEach(async (ctx) => {
    if (ctx.task.result?.state === 'fail' && s.page) await shoot(s.page, `failed-${ctx.task.name.slice(0, 40)}`);
  });
  afterAll(async () => {
    await closeSession(s);
  });
  return s;
}

/** Resolves once `check` holds, asking again every 100 ms up to a generous bound: `expect.poll` for hooks. */
export async function until(what: string, check: () => Promise<boolean>): Promise<void> {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`gave up waiting: ${what}`);
}

/** The user the back end's commands see as signed in from now on (null: nobody). */
export async function setAccount(host: Host, userId: string | null): Promise<void> {
  const res = await fetch(`${host.url}__account`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify(userId === null ? null : { userId }),
  });
  if (res.status !== 204) throw new Error(`setting the account failed: ${res.status}`);
}
