// 素材目录 in Chromium against the real back end, over 300 real pictures in three colours: the
// grid draws only what is in view, a name search and a tag narrow the view, select-all takes
// every id of it, arrows move through the grid, a colour runs its colour pass first, and a side
// list of many collections draws only its rows in view.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import type { Asset } from '../src/ipc/types';
import { invoke, shoot, shootBoth, useSession } from './harness';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (b: Buffer) => {
  let c = 0xffffffff;
  for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type: string, data: Buffer) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

/** A 32×32 PNG of one colour with a few pixels of `seed` so that no two files are the same. */
function png(rgb: [number, number, number], seed: number): Buffer {
  const w = 32;
  const rows: Buffer[] = [];
  for (let y = 0; y < w; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) row.set(y === 0 && x < 3 ? [seed & 255, (seed >> 8) & 255, x] : rgb, 1 + x * 3);
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(w, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const SHADES: [string, [number, number, number]][] = [
  ['red', [220, 30, 30]],
  ['blue', [40, 80, 220]],
  ['green', [50, 170, 50]],
];

const session = useSession({
  seed: async (host) => {
    const dir = join(host.dir, 'shades');
    mkdirSync(dir);
    const files: string[] = [];
    SHADES.forEach(([name, rgb], s) => {
      for (let i = 0; i < 100; i++) {
        const f = join(dir, `${name}-${String(i).padStart(3, '0')}.png`);
        writeFileSync(f, png(rgb, s * 100 + i));
        files.push(f);
      }
    });
    const assets = await invoke<Asset[]>(host, 'import_files', { sources: files, projectId: null });
    for (const a of assets.filter((x) => x.name.startsWith('green')).slice(0, 30))
      await invoke(host, 'set_asset_tags', { assetId: a.id, names: ['草地'], source: 'manual' });
  },
  ready: async (page) => {
    await page.getByTestId('open-catalog').click();
    await page.getByTestId('catalog-screen').waitFor();
  },
});

const screen = () => session.page.getByTestId('catalog-screen');
const total = () => screen().getByTestId('catalog-total').innerText();

describe('catalog browser', () => {
  it('draws only the rows in view and loads later pages as the grid scrolls', async () => {
    await expect.poll(total).toBe('300 项');
    const tiles = screen().getByTestId('catalog-tile');
    await expect.poll(() => tiles.first().locator('img').count()).toBe(1);
    expect(await tiles.count()).toBeLessThan(300);
    await screen()
      .getByTestId('catalog-grid')
      .evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(() => screen().locator('[data-index="299"] img').count()).toBe(1);
    await shoot(session.page, 'catalog');
  });

  it('narrows by name and by tag, and selects every id of the view', async () => {
    const { page } = session;
    await screen().getByLabel('按名称搜索').fill('red');
    await screen().getByLabel('按名称搜索').press('Enter');
    await expect.poll(total).toBe('100 项');
    await screen().getByRole('button', { name: '全选' }).click();
    await expect.poll(total).toBe('100 项 · 已选 100');

    await screen().getByLabel('按名称搜索').fill('');
    await screen().getByLabel('按名称搜索').press('Enter');
    await expect.poll(total).toBe('300 项');
    expect(await screen().getByTestId('catalog-untagged').innerText()).toMatch(/未打标签\s*270/);
    await screen().getByTestId('catalog-tag').filter({ hasText: '草地' }).click();
    await expect.poll(total).toBe('30 项');

    // Arrows move the focus through the grid; space selects.
    await screen().getByTestId('catalog-grid').focus();
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowLeft']) await page.keyboard.press(key);
    await page.keyboard.press(' ');
    expect(await screen().locator('.catalog-tile.focused').getAttribute('data-index')).toBe('1');
    await expect.poll(total).toBe('30 项 · 已选 1');
    await screen().getByRole('button', { name: '全部素材' }).click();
    await expect.poll(total).toBe('300 项');
  });

  it('prepares the colours of the view before a colour filters it', async () => {
    const { page } = session;
    const calls: (string | null)[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke/catalog_prepare_colors'))
        calls.push((JSON.parse(r.postData() ?? '{}') as { after: string | null }).after);
    });
    await screen().getByRole('button', { name: '蓝' }).click();
    await expect.poll(total).toBe('100 项');
    expect(await screen().getByRole('button', { name: '蓝' }).getAttribute('aria-pressed')).toBe('true');
    // The import worked out most colours already; the pass walks what is left from the start.
    expect(calls[0]).toBeNull();
    const blue = await invoke<Asset[]>(session.host, 'catalog_page', {
      filter: { kind: 'all', media: 'images', color: 'blue' },
      offset: 0,
      limit: 240,
    });
    expect(blue.every((a) => a.name.startsWith('blue'))).toBe(true);
    await shoot(page, 'catalog-colour');

    // Clicking it again shows the whole view.
    await screen().getByRole('button', { name: '蓝' }).click();
    await expect.poll(total).toBe('300 项');
    await page.keyboard.press('Escape');
    await screen().waitFor({ state: 'detached' });
  });

  it('draws only the side rows in view of 120 collections, and the last one chooses its view', async () => {
    const { page, host } = session;
    // Ten chains twelve deep; the last collection by name, twelve deep, holds 30 pictures.
    let parent: string | null = null;
    for (let i = 0; i < 120; i++) {
      if (i % 12 === 0) parent = null;
      parent = await invoke<string>(host, 'save_collection_node', {
        id: null,
        name: `集合 ${String(i).padStart(3, '0')}`,
        parentId: parent,
      });
    }
    const pictures = await invoke<Asset[]>(host, 'catalog_page', {
      filter: { kind: 'all', media: 'images' },
      offset: 0,
      limit: 30,
    });
    await invoke(host, 'set_collection_members', { id: parent, assetIds: pictures.map((a) => a.id), added: true });

    await page.getByTestId('open-catalog').click();
    await expect.poll(total).toBe('300 项');
    const collections = screen().getByTestId('catalog-collection');
    await expect.poll(() => collections.count()).toBeGreaterThan(0);
    expect(await collections.count()).toBeLessThan(80);
    await screen()
      .getByTestId('catalog-side')
      .evaluate((el) => (el.scrollTop = el.scrollHeight));
    const last = collections.filter({ hasText: '集合 119' });
    await last.click();
    await expect.poll(total).toBe('30 项');
    expect(await last.getAttribute('class')).toBe('active');
    expect(await collections.count()).toBeLessThan(80);
    await shootBoth(page, 'catalog-side');
    await page.keyboard.press('Escape');
    await screen().waitFor({ state: 'detached' });
  });
});
