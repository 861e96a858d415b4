// The fake hosted backend (qv-fake-cloud, built beside qv-test-host) with its private keyring,
// and the host arguments and environment that point the back end at it.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface, type Interface } from 'node:readline';

export interface FakeCloud {
  url: string;
  /** `startHost` arguments and environment for a host that signs in against this fake. */
  hostArgs: string[];
  hostEnv: Record<string, string>;
  /** One command line to the fake; its one-line answer. */
  ask(command: 'email-link' | 'wechat-link' | 'secrets'): Promise<string>;
  stop(): void;
}

export async function startFakeCloud(): Promise<FakeCloud> {
  const bin = join(dirname(process.env.QV_TEST_HOST ?? '.'), 'qv-fake-cloud');
  const dir = mkdtempSync(join(tmpdir(), 'qv-fake-cloud-'));
  const child: ChildProcess = spawn(bin, [join(dir, 'fake')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines: Interface = createInterface({ input: child.stdout! });
  const queue: string[] = [];
  const waiters: ((line: string) => void)[] = [];
  lines.on('line', (line) => {
    const w = waiters.shift();
    if (w) w(line);
    else queue.push(line);
  });
  const next = () =>
    new Promise<string>((resolve, reject) => {
      const line = queue.shift();
      if (line !== undefined) return resolve(line);
      waiters.push(resolve);
      child.once('exit', (code) => reject(new Error(`qv-fake-cloud ended with ${code}`)));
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
  return {
    url: ready.url,
    hostArgs: ['--cloud-config', config],
    hostEnv: { DBUS_SESSION_BUS_ADDRESS: ready.bus },
    async ask(command) {
      child.stdin!.write(`${command}\n`);
      return next();
    },
    stop() {
      child.stdin!.end();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
