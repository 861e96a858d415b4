// The npm registry and the Dreamina download host the one-click installers reach
// (qv-fake-install-hosts, built beside qv-test-host), and the host arguments that point the
// installers at them.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

export interface FakeInstallHosts {
  /** `startHost` arguments for a host whose installers download from this fake. */
  hostArgs: string[];
  /** The npm registry's base address, and where the Dreamina build is downloaded from. */
  registry: string;
  dreaminaUrl: string;
  /**
   * One command to the fake, answered once done: "hold" / "release" the two downloads, wait
   * until one is "waiting" at the hold, "fail <status>" them or "serve" their files again.
   */
  ask(command: 'hold' | 'release' | 'waiting' | 'serve' | `fail ${number}`): Promise<void>;
  stop(): void;
}

export async function startFakeInstallHosts(): Promise<FakeInstallHosts> {
  const bin = join(dirname(process.env.QV_TEST_HOST ?? '.'), 'qv-fake-install-hosts');
  const dir = mkdtempSync(join(tmpdir(), 'qv-fake-install-'));
  const child: ChildProcess = spawn(bin, [join(dir, 'fake')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! });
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
      child.once('exit', (code) => reject(new Error(`qv-fake-install-hosts ended with ${code}`)));
    });
  const ready = await next();
  const file = join(dir, 'install.json');
  writeFileSync(file, ready);
  const config = JSON.parse(ready) as { codex_registries: string[]; dreamina_pin: { url: string } };
  return {
    hostArgs: ['--install-config', file],
    registry: config.codex_registries[0],
    dreaminaUrl: config.dreamina_pin.url,
    async ask(command) {
      child.stdin!.write(`${command}\n`);
      const answer = await next();
      if (answer !== 'ok') throw new Error(`qv-fake-install-hosts: ${command}: ${answer}`);
    },
    stop() {
      child.stdin!.end();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
