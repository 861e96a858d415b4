// Side panels in a 1280-px window: the library's toolbar stays inside its own column beside
// 素材发现, and the canvas's 本机文件 panel shows its buttons whole.
import { describe, expect, it } from 'vitest';
import { openCanvas } from './generationPeers';
import { invoke, shootBoth, useSession } from './harness';

const session = useSession({
  seed: async (host) => {
    await invoke(host, 'create_blank_project', { name: '侧栏画板' });
  },
});

describe('library beside 素材发现', () => {
  it('keeps the toolbar off the panel at 1280 px', async () => {
    const { page } = session;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId('source-toggle').click();
    const back = page.getByTestId('source-back');
    await back.waitFor();
    const panel = (await page.locator('.source-browser').boundingBox())!;
    for (const id of ['import-files', 'import-folder', 'open-catalog']) {
      const box = (await page.getByTestId(id).boundingBox())!;
      expect(box.x + box.width, id).toBeLessThanOrEqual(panel.x + 1);
    }
    // What a click on ← lands on is ← itself.
    const hit = await back.evaluate((b) => {
      const r = b.getBoundingClientRect();
      return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    expect(hit).toBe(true);
    await shootBoth(page, 'library-beside-source');
  });

  it('shows the 本机文件 panel header of a canvas whole', async () => {
    const { page } = session;
    await page.getByTestId('source-toggle').click();
    await page.setViewportSize({ width: 1280, height: 800 });
    await openCanvas(page, '侧栏画板');
    await page.getByTestId('files-toggle').click();
    const add = page.getByTestId('files-add-place');
    await add.waitFor();
    // Every button of the header lies inside the panel, none cut off at its edge.
    const outside = await page.locator('.files-side').evaluate((side) => {
      const right = side.getBoundingClientRect().right;
      return [...side.querySelectorAll('.files-bar > button')]
        .filter((b) => b.getBoundingClientRect().right > right + 0.5)
        .map((b) => b.textContent);
    });
    expect(outside).toEqual([]);
    expect(await add.innerText()).toBe('加为常用目录');
    await shootBoth(page, 'canvas-files-panel');
  });
});
