// The npm registry and the Dreamina download host the one-click installers reach
// (qv-fake-install-hosts), and the host arguments that point the installers at them.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProgram } from './fakeProgram';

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
  const fake = startFakeProgram('qv-fake-install-hosts');
  const ready = await fake.next();
  const file = join(fake.dir, 'install.json');
  writeFileSync(file, ready);
  const config = JSON.parse(ready) as { codex_registries: string[]; dreamina_pin: { url: string } };
  return {
    hostArgs: ['--install-config', file],
    registry: config.codex_registries[0],
    dreaminaUrl: config.dreamina_pin.url,
    async ask(command) {
      const answer = await fake.ask(command);
      if (answer !== 'ok') throw new Error(`qv-fake-install-hosts: ${command}: ${answer}`);
    },
    stop: () => fake.stop(),
  };
}
