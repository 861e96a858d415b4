// The fake hosted backend (qv-fake-cloud, built beside qv-test-host) with its private keyring,
// and the host arguments and environment that point the back end at it.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface, type Interface } from 'node:readline';
import { deepLink, invoke, until, type Host } from './harness';

export interface FakeCloud {
  url: string;
  /** `startHost` arguments and environment for a host that signs in against this fake. */
  hostArgs: string[];
  hostEnv: Record<string, string>;
  /** One command line to the fake; its one-line answer. */
  ask(command: 'email-link' | 'wechat-link' | 'secrets' | 'release'): Promise<string>;
  /** The next answers of a cloud function (e.g. "/functions/v1/generate-proxy"), one per call. */
  script(path: string, replies: ScriptedReply[]): Promise<void>;
  /** Serves a file over https; the artifact record of a finished job that names it. */
  artifact(path: string, file: string, mime: string): Promise<Artifact>;
  /** The bodies a cloud function received so far. */
  requests(path: string): Promise<string[]>;
  stop(): void;
}

export interface ScriptedReply {
  status?: number;
  body?: unknown;
  /** Answered only on `ask('release')`. */
  hold?: boolean;
}

export interface Artifact {
  url: string;
  mime: string;
  bytes: number;
  sha256: string;
}

export const GENERATE = '/functions/v1/generate-proxy';

export async function startFakeCloud(): Promise<FakeCloud> {
  const bin = join(dirname(process.env.QV_TEST_HOST ?? '.'), 'qv-fake-cloud');
  const dir = mkdtempSync(join(tmpdir(), 'qv-fake-cloud-'));
  const child: ChildProcess = spawn(bin, [join(dir, 'fake')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines: Interface = createInterface({ input: child.stdout! });
  const queue: string[] = [];
  const waiters: { resolve: (line: string) => void; reject: (e: Error) => void }[] = [];
  let ended: Error | null = null;
  lines.on('line', (line) => {
    const w = waiters.shift();
    if (w) w.resolve(line);
    else queue.push(line);
  });
  child.once('exit', (code) => {
    ended = new Error(`qv-fake-cloud ended with ${code}`);
    for (const w of waiters.splice(0)) w.reject(ended);
  });
  const next = () =>
    new Promise<string>((resolve, reject) => {
      const line = queue.shift();
      if (line !== undefined) return resolve(line);
      if (ended) return reject(ended);
      waiters.push({ resolve, reject });
    });
  const ready = JSON.parse(await next()) as { url: string; ca: string; bus: string };
  const config = join(dir, 'cloud.json');
  writeFileSync(
    config,
    JSON.stringify({
      supabase_url: ready.url,
      supabase_publishable_key: 'pk-e2e',
      account_api_url: null,
      extra_ca_file: ready.ca,
    }),
  );
  const ask = (command: string) => {
    child.stdin!.write(`${command}\n`);
    return next();
  };
  return {
    url: ready.url,
    hostArgs: ['--cloud-config', config],
    hostEnv: { DBUS_SESSION_BUS_ADDRESS: ready.bus },
    ask,
    async script(path, replies) {
      await ask(`script ${path} ${JSON.stringify(replies)}`);
    },
    async artifact(path, file, mime) {
      return JSON.parse(await ask(`artifact ${path} ${file} ${mime}`)) as Artifact;
    },
    async requests(path) {
      return JSON.parse(await ask(`requests ${path}`)) as string[];
    },
    stop() {
      child.stdin!.end();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Signs the host in through the mail link, handed over as a deep link as the desktop does. */
export async function signIn(host: Host, cloud: FakeCloud): Promise<void> {
  await invoke(host, 'cloud_start_email_login', { email: 'someone@example.com' });
  await deepLink(host, await cloud.ask('email-link'));
  await until('signed in', async () => (await invoke<{ logged_in: boolean }>(host, 'cloud_auth_snapshot')).logged_in);
}
