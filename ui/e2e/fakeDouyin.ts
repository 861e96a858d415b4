// The Douyin side of an acquisition for the page tests: the fake site of tests/fakes/douyin as the
// media host the downloads are pinned to (a certificate made by openssl for the platform's host
// names, trusted through the host's --douyin-config), and the host's headless acquisition window,
// which a test reads and acts in place of the site's page and the user.
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type { Host } from './harness';
import { makeClip } from './pictures';

const SITE = resolve(__dirname, '../../tests/fakes/douyin/douyin_site.py');
const NAMES = ['v.douyin.com', 'www.douyin.com', 'www.iesdouyin.com', 'v3.douyinvod.com'];

export interface FakeDouyin {
  /** The file for the host's --douyin-config. */
  config: string;
  /** What the site reported so far ("media-cookie <Cookie header>", ...). */
  lines: string[];
  stop(): void;
}

/** The site over a fresh certificate and a 1 s clip; `backgroundWaitMs` replaces the 45 s wait. */
export async function startFakeDouyin(dir: string, videoId: string, backgroundWaitMs: number): Promise<FakeDouyin> {
  execFileSync(
    'openssl',
    [
      ...['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=douyin'],
      ...['-addext', `subjectAltName=${NAMES.map((n) => `DNS:${n}`).join(',')}`],
      ...['-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')],
    ],
    { stdio: 'ignore' },
  );
  const clip = makeClip(join(dir, 'clip.mp4'));
  const child = spawn('python3', [SITE, join(dir, 'cert.pem'), join(dir, 'key.pem'), clip, videoId], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines: string[] = [];
  const media = await new Promise<number>((done, failed) => {
    child.once('exit', (code) => failed(new Error(`douyin_site.py ended with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      if (line.startsWith('media ')) done(Number(line.slice(6)));
    });
  });
  const config = join(dir, 'douyin.json');
  writeFileSync(
    config,
    JSON.stringify({ media_port: media, extra_ca_file: join(dir, 'cert.pem'), background_wait_ms: backgroundWaitMs }),
  );
  return { config, lines, stop: () => void child.kill('SIGTERM') };
}

export interface DouyinWindow {
  exists: boolean;
  /** Windows of the acquisition made so far. */
  opened: number;
  /** While none is open: the one closed last, as it was. */
  last?: Omit<DouyinWindow, 'opened' | 'last'>;
  url?: string;
  title?: string;
  width?: number;
  height?: number;
  visible?: boolean;
  muted?: boolean;
  dataDir?: string;
  cookies?: string[];
  inspected?: unknown[];
  history?: string[];
  ops?: string[];
}

/** The acquisition window as the host keeps it. */
export async function douyinWindow(host: Host): Promise<DouyinWindow> {
  const res = await fetch(`${host.url}__douyin_window`, { headers: { Authorization: `Bearer ${host.token}` } });
  return (await res.json()) as DouyinWindow;
}

/**
 * What the window's page or user does: {link}, {cookie}, {detail: {url, body}}, {result} (with
 * bridge: false when the page cannot reach the capture bridge), {close: true}, or {onNextLoad:
 * [...]} for the next page the back end loads. Resolves to the host's refusal text, or null.
 */
export async function actInDouyinWindow(host: Host, what: unknown): Promise<string | null> {
  const res = await fetch(`${host.url}__douyin_window`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify(what),
  });
  return res.status === 204 ? null : ((await res.json()) as string);
}

/** The page result that the observer script builds for a playable work. */
export function pageResult(videoId: string, over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    videoId,
    name: '一只猫的短片',
    duration: 1,
    blocked: null,
    urls: ['https://v3.douyinvod.com/v.mp4'],
    userAgent: 'Mozilla/5.0 (X11; Linux x86_64)',
    ...over,
  };
}
