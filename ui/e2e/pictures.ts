// Real pictures for the page tests: Debian's desktop-base package (installed with the build's
// dependencies), links to other packages left out.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, realpathSync } from 'node:fs';
import { basename, join } from 'node:path';

const BASE = '/usr/share/desktop-base';

export const PICTURES = [
  ...new Set(
    readdirSync(BASE, { recursive: true, encoding: 'utf8' })
      .filter((p) => /\.(png|jpg)$/.test(p))
      .map((p) => realpathSync(join(BASE, p)))
      .filter((p) => p.startsWith(`${BASE}/`)),
  ),
].sort();

/** Copies pictures into `dir`, under names that say where they came from; returns the copies. */
export function copyPictures(dir: string, pictures: string[]): string[] {
  mkdirSync(dir, { recursive: true });
  return pictures.map((from) => {
    const to = join(dir, `${basename(join(from, '../..'))}-${basename(from)}`);
    copyFileSync(from, to);
    return to;
  });
}

/** A real one-second MP4 made by ffmpeg at `path`. */
export function makeClip(path: string): string {
  execFileSync('ffmpeg', [
    '-v',
    'error',
    '-f',
    'lavfi',
    '-i',
    'testsrc=size=96x54:rate=24',
    '-t',
    '1',
    '-pix_fmt',
    'yuv420p',
    path,
  ]);
  return path;
}
