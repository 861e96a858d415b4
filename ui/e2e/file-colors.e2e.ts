// Colour chips of files on disk, in Chromium against the real back end: the chips of the pictures
// in view, a broken file that offers 重试 and gets its chips once it is mended, and the colour
// filter narrowing the tiles.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { bucketOf } from '../src/common/colorBuckets';
import { invoke, shoot, useSession } from './harness';
import { PICTURES } from './pictures';

let disk = '';
const GREEN = PICTURES.find((p) => p.includes('emerald-theme/grub/grub-4x3.png'))!;
const LOGO = PICTURES.find((p) => p.endsWith('debian-logos/logo-256.png'))!;

const session = useSession({
  seed: async (host) => {
    disk = join(host.dir, 'disk');
    mkdirSync(disk, { recursive: true });
    copyFileSync(GREEN, join(disk, 'emerald.png'));
    copyFileSync(LOGO, join(disk, 'logo.png'));
    writeFileSync(join(disk, 'broken.png'), 'not a picture at all');
    await invoke(host, 'file_workspace_place', { path: disk, added: true });
  },
});

const tile = (page: Page, name: string) => page.locator(`[data-testid="file-tile"][title="${name}"]`);
const bucketsOf = (page: Page, name: string) =>
  tile(page, name).getByTestId('tile-colors').getAttribute('data-buckets');

describe('colours of files on disk', () => {
  it('shows the chips of the files in view, retries a broken one and filters by colour', async () => {
    const { page } = session;
    await page.getByTestId('tab-files').click();
    await page.getByTestId('files-places').getByRole('button', { name: 'disk', exact: true }).click();
    await expect.poll(() => page.getByTestId('files-path').innerText()).toBe(disk);

    // Each picture gets its buckets as the back end read them.
    for (const name of ['emerald.png', 'logo.png']) {
      const want = await invoke<string[]>(session.host, 'file_colors', { path: join(disk, name) });
      await expect.poll(() => bucketsOf(page, name), { timeout: 60_000 }).toBe(want.join(' '));
    }
    const broken = tile(page, 'broken.png');
    await broken.getByTestId('color-retry').waitFor();
    await shoot(page, 'file-colors');

    // Mended on disk, the retry brings its chips.
    copyFileSync(LOGO, join(disk, 'broken.png'));
    await broken.getByTestId('color-retry').click();
    await expect.poll(() => bucketsOf(page, 'broken.png'), { timeout: 60_000 }).not.toBeNull();

    // A colour only the green picture has narrows the tiles to it.
    const green = (await bucketsOf(page, 'emerald.png'))!.split(' ');
    const logo = (await bucketsOf(page, 'logo.png'))!.split(' ');
    const only = green.find((b) => !logo.includes(b))!;
    await page.getByRole('button', { name: `只看${bucketOf(only)!.name}色` }).click();
    await expect.poll(() => page.getByTestId('file-tile').count()).toBe(1);
    await tile(page, 'emerald.png').waitFor();
    await shoot(page, 'file-colors-filtered');
    await page.getByRole('button', { name: '全部颜色' }).click();
    await expect.poll(() => page.getByTestId('file-tile').count()).toBe(3);
  });
});
