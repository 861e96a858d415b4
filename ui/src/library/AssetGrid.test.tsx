import { act, fireEvent, render } from '@testing-library/react';
import { beforeAll, describe, expect, it } from 'vitest';
import { setTransport } from '../ipc/client';
import { AssetGrid } from './AssetGrid';
import { testAsset } from './testAsset';

const asset = (i: number) =>
  testAsset(`id${i}`, {
    name: `a${i}`,
    store_path: `/lib/images/${i}.png`,
    thumb_path: i % 2 ? `/lib/thumbnails/${i}.webp` : null,
  });

beforeAll(() => {
  // jsdom lays nothing out: give the grid a 1000 × 800 view.
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 1000 });
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 });
  setTransport({
    kind: 'bridge',
    label: 'main',
    invoke: async () => null as never,
    listen: async () => () => {},
    convertFileSrc: (p) => `qv-asset://localhost/${encodeURIComponent(p)}`,
  });
  globalThis.requestAnimationFrame = (fn: FrameRequestCallback) => (fn(0), 0);
});

describe('asset grid', () => {
  it('keeps only the rows in view in the page at 100,000 assets, and follows the scroll', () => {
    const assets = Array.from({ length: 100_000 }, (_, i) => asset(i));
    let more = 0;
    const { container, getAllByTestId } = render(
      <AssetGrid
        assets={assets}
        selected={new Set(['id1'])}
        focusedId={null}
        onClick={() => {}}
        onOpen={() => {}}
        onNeedMore={() => more++}
      />,
    );
    const cards = getAllByTestId('asset-card');
    expect(cards.length).toBeGreaterThan(10);
    expect(cards.length).toBeLessThan(120);
    expect(cards[0].dataset.assetId).toBe('id0');
    expect(more).toBe(0);
    // Thumbnails go through the local-file address; a file without one shows the stored image.
    const imgs = [...container.querySelectorAll('img')].map((i) => i.getAttribute('src'));
    expect(imgs[0]).toBe('qv-asset://localhost/%2Flib%2Fimages%2F0.png');
    expect(imgs[1]).toBe('qv-asset://localhost/%2Flib%2Fthumbnails%2F1.webp');
    expect(container.querySelector('[data-asset-id="id1"]')?.className).toContain('selected');

    const scroller = container.querySelector('.grid-scroll') as HTMLElement;
    const canvas = container.querySelector('.grid-canvas') as HTMLElement;
    const height = parseInt(canvas.style.height, 10);
    act(() => {
      scroller.scrollTop = height / 2;
      fireEvent.scroll(scroller);
    });
    const middle = getAllByTestId('asset-card').map((c) => Number(c.dataset.assetId!.slice(2)));
    expect(middle.length).toBeLessThan(120);
    expect(Math.min(...middle)).toBeGreaterThan(45_000);
    expect(Math.max(...middle)).toBeLessThan(55_000);

    act(() => {
      scroller.scrollTop = height - 800;
      fireEvent.scroll(scroller);
    });
    const end = getAllByTestId('asset-card').map((c) => c.dataset.assetId);
    expect(end).toContain('id99999');
    expect(more).toBeGreaterThan(0);
  });
});
