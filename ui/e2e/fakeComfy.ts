// The fake ComfyUI (qv-fake-comfyui, built beside qv-test-host) on a free port, serving the node
// catalogue and one video job that the test steers through its standard input.
import { spawn, type ChildProcess } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

export interface FakeComfy {
  endpoint: string;
  /** One steering line (see the fake's header); resolves once the fake took it. */
  say(line: string): Promise<void>;
  /** How many prompts were posted to it so far. */
  prompts(): Promise<number>;
  stop(): void;
}

export async function startFakeComfy(): Promise<FakeComfy> {
  const child: ChildProcess = spawn(
    join(dirname(process.env.QV_TEST_HOST ?? '.'), 'qv-fake-comfyui'),
    ['--port', '0'],
    {
      env: { ...process.env, QV_FAKE_COMFY_SCENARIO: 'ready' },
      stdio: ['pipe', 'pipe', 'ignore'],
    },
  );
  const lines = createInterface({ input: child.stdout! });
  const answers: (() => void)[] = [];
  let posted = 0;
  const endpoint = await new Promise<string>((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`qv-fake-comfyui ended with ${code}`)));
    lines.on('line', (line) => {
      const at = line.indexOf('http://');
      if (line.startsWith('To see the GUI go to:') && at >= 0) resolve(line.slice(at).trim());
      else if (line.startsWith('prompts ')) posted = Number(line.slice('prompts '.length));
      else if (line === 'ok') answers.shift()?.();
    });
  });
  const say = (line: string) =>
    new Promise<void>((resolve) => {
      answers.push(resolve);
      child.stdin!.write(`${line}\n`);
    });
  return {
    endpoint,
    say,
    async prompts() {
      await say('count');
      return posted;
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}
