// The fake hosted backend (qv-fake-cloud, built beside qv-test-host) with its private keyring,
// and the host arguments and environment that point the back end at it.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeProgram } from './fakeProgram';
import { deepLink, invoke, until, type Host } from './harness';

export interface FakeCloud {
  url: string;
  /** `startHost` arguments and environment for a host that signs in against this fake. */
  hostArgs: string[];
  hostEnv: Record<string, string>;
  /** One command line to the fake; its one-line answer. */
  ask(
    command: 'email-link' | 'wechat-link' | 'secrets' | 'release' | 'layer-counts' | `layer-job ${string}`,
  ): Promise<string>;
  /** The next answers of a cloud function (e.g. "/functions/v1/generate-proxy"), one per call. */
  script(path: string, replies: ScriptedReply[]): Promise<void>;
  /** Serves a file over https; the artifact record of a finished job that names it. */
  artifact(path: string, file: string, mime: string): Promise<Artifact>;
  /** The bodies a cloud function received so far. */
  requests(path: string): Promise<string[]>;
  /** From now on the Qiv judge picks the label `name` (or the first label it is asked about). */
  judge(name: string): Promise<void>;
  /** What the "agent-run" function answers to `get` for this run from now on. */
  agentState(runId: string, state: unknown): Promise<void>;
  /** Once `action` arrives for this run, its state becomes `state` (queued per action and run). */
  agentOn(action: string, runId: string, state: unknown): Promise<void>;
  /** The signed address `artifact_url` hands out for an artifact. */
  agentUrl(artifactId: string, url: string): Promise<void>;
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
  const ask = (command: string) => fake.ask(command);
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
    async judge(name) {
      await ask(`judge ${name}`);
    },
    async agentState(runId, state) {
      await ask(`agent-state ${runId} ${JSON.stringify(state)}`);
    },
    async agentOn(action, runId, state) {
      await ask(`agent-on ${action} ${runId} ${JSON.stringify(state)}`);
    },
    async agentUrl(artifactId, url) {
      await ask(`agent-url ${artifactId} ${url}`);
    },
    stop: () => fake.stop(),
  };
}

/** Signs the host in through the mail link, handed over as a deep link as the desktop does. */
export async function signIn(host: Host, cloud: FakeCloud): Promise<void> {
  await invoke(host, 'cloud_start_email_login', { email: 'someone@example.com' });
  await deepLink(host, await cloud.ask('email-link'));
  await until('signed in', async () => (await invoke<{ logged_in: boolean }>(host, 'cloud_auth_snapshot')).logged_in);
}
