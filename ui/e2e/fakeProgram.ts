// A fake peer run as a program of its own, built beside qv-test-host: started on a folder of its
// own, it prints its lines in order and answers a line for each command line sent to it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

export interface FakeProgram {
  /** Its folder, removed by `stop`; the program itself works in `fake` inside it. */
  dir: string;
  /** The next line it prints; fails once it has ended. */
  next(): Promise<string>;
  /** Sends one command line; its one-line answer. */
  ask(command: string): Promise<string>;
  /** Closes its standard input, which ends it, and removes its folder. */
  stop(): void;
}

export function startFakeProgram(name: string): FakeProgram {
  const bin = join(dirname(process.env.QV_TEST_HOST ?? '.'), name);
  const dir = mkdtempSync(join(tmpdir(), `${name}-`));
  const child = spawn(bin, [join(dir, 'fake')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const queue: string[] = [];
  const waiters: { resolve: (line: string) => void; reject: (e: Error) => void }[] = [];
  let ended: Error | null = null;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const w = waiters.shift();
    if (w) w.resolve(line);
    else queue.push(line);
  });
  child.once('exit', (code) => {
    ended = new Error(`${name} ended with ${code}`);
    for (const w of waiters.splice(0)) w.reject(ended);
  });
  const next = () =>
    new Promise<string>((resolve, reject) => {
      const line = queue.shift();
      if (line !== undefined) return resolve(line);
      if (ended) return reject(ended);
      waiters.push({ resolve, reject });
    });
  return {
    dir,
    next,
    ask(command) {
      child.stdin.write(`${command}\n`);
      return next();
    },
    stop() {
      child.stdin.end();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
