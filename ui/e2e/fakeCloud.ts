// The fake hosted backend (qv-fake-cloud, built beside qv-test-host) with its private keyring,
// and the host arguments and environment that point the back end at it.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProgram } from './fakeProgram';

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
  const fake = startFakeProgram('qv-fake-cloud');
  const ready = JSON.parse(await fake.next()) as { url: string; ca: string; bus: string };
  const config = join(fake.dir, 'cloud.json');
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
    ask: (command) => fake.ask(command),
    stop: () => fake.stop(),
  };
}
