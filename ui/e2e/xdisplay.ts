// A virtual X display (Xvfb) for page tests that need real windows and input made with X tools
// (xdotool), as a user's mouse would make it.
import { execFileSync, spawn } from 'node:child_process';

export interface XDisplay {
  /** The display's name, e.g. ":3". */
  name: string;
  /** Runs xdotool with these arguments on the display; its output. */
  xdotool(...args: (string | number)[]): string;
  stop(): void;
}

/** Starts Xvfb on the first free display number, with one screen of `width` × `height`. */
export async function startXvfb(width: number, height: number): Promise<XDisplay> {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const log: string[] = [];
  server.stderr!.on('data', (d) => log.push(String(d)));
  // Xvfb writes the number it took once it accepts clients.
  const number = await new Promise<string>((resolve, reject) => {
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${log.join('')}`)));
    (server.stdio[3] as NodeJS.ReadableStream).once('data', (d) => resolve(String(d).trim()));
  });
  const name = `:${number}`;
  return {
    name,
    xdotool: (...args) =>
      execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: name }, encoding: 'utf8' }),
    stop: () => {
      server.removeAllListeners('exit');
      server.kill('SIGTERM');
    },
  };
}
