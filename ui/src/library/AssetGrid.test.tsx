import { act, fireEvent, render } from '@testing-library/react';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { openModals } from '../common/Modal';
import { setTransport } from '../ipc/client';
import type { Asset } from '../ipc/types';
import { AssetGrid } from './AssetGrid';
import { testAsset } from '../common/testAsset';

const asset = (i: number) =>
  testAsset(`id${i}`, {
    name: `a${i}`,
    store_path: `/lib/images/${i}.png`,
    thumb_path: i % 2 ? `/lib/thumbnails/${i}.webp` : null,
  });

beforeAll(() => {
  // jsdom lays nothing out: give the grid a 1000 × 800 view (5 columns of 185 px cards, rows
  // 235 px apart).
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
  // jsdom has no pointer events; mouse events carry everything the grid reads.
  if (typeof PointerEvent === 'undefined') {
    (globalThis as { PointerEvent?: unknown }).PointerEvent = class extends MouseEvent {
      pointerId = 1;
    };
  }
});

function grid(assets: Asset[], over: Partial<Parameters<typeof AssetGrid>[0]> = {}) {
  const calls = {
    cursor: vi.fn(),
    preview: vi.fn(),
    detail: vi.fn(),
    box: vi.fn(),
    zoom: vi.fn(),
    more: vi.fn(),
  };
  const props = (more: Partial<Parameters<typeof AssetGrid>[0]>) => ({
    assets,
    selected: new Set<string>(),
    cursorId: null,
    thumbSize: 168,
    fit: 'cover' as const,
    onClick: () => {},
    onOpen: () => {},
    onCursor: calls.cursor,
    onFocusCard: () => {},
    onPreview: calls.preview,
    onDetail: calls.detail,
    onBoxSelect: calls.box,
    onZoom: calls.zoom,
    onNeedMore: calls.more,
    ...over,
    ...more,
  });
  const view = render(<AssetGrid {...props({})} />);
  /** Draws the grid again with some props changed. */
  const redraw = (more: Partial<Parameters<typeof AssetGrid>[0]>) => view.rerender(<AssetGrid {...props(more)} />);
  return { ...view, calls, redraw };
}

describe('asset grid', () => {
  it('keeps only the rows in view in the page at 100,000 assets, and follows the scroll', () => {
    const assets = Array.from({ length: 100_000 }, (_, i) => asset(i));
    const { container, getAllByTestId, calls } = grid(assets, { selected: new Set(['id1']) });
    const cards = getAllByTestId('asset-card');
    expect(cards.length).toBeGreaterThan(10);
    expect(cards.length).toBeLessThan(120);
    expect(cards[0].dataset.assetId).toBe('id0');
    expect(calls.more).not.toHaveBeenCalled();
    // Thumbnails go through the local-file address; a file without one shows the stored image.
    const imgs = [...container.querySelectorAll('img')].map((i) => i.getAttribute('src'));
    expect(imgs[0]).toBe('qv-asset://localhost/%2Flib%2Fimages%2F0.png');
    expect(imgs[1]).toBe('qv-asset://localhost/%2Flib%2Fthumbnails%2F1.webp');
    // A selected card is marked three ways: its state, its class (tint and border) and a tick.
    const one = container.querySelector('[data-asset-id="id1"]')!;
    expect(one.getAttribute('aria-selected')).toBe('true');
    expect(one.className).toContain('selected');
    expect(one.querySelector('.check')).not.toBeNull();
    expect(container.querySelector('[data-asset-id="id0"] .check')).toBeNull();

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
    expect(calls.more).toHaveBeenCalled();
  });

  it('moves the keyboard focus by the grid and scrolls the card into view, from a card or the page', () => {
    const assets = Array.from({ length: 200 }, (_, i) => asset(i));
    const { container, calls, redraw } = grid(assets, { cursorId: 'id7' });
    const card = (id: string) => container.querySelector<HTMLElement>(`[data-asset-id="${id}"]`)!;
    // The keyboard's card is the one Tab reaches.
    expect(card('id7').tabIndex).toBe(0);
    expect(card('id6').tabIndex).toBe(-1);

    fireEvent.keyDown(card('id7'), { key: 'ArrowDown' });
    expect(calls.cursor).toHaveBeenLastCalledWith(assets[12], false);
    fireEvent.keyDown(card('id7'), { key: 'ArrowLeft', shiftKey: true });
    expect(calls.cursor).toHaveBeenLastCalledWith(assets[6], true);
    fireEvent.keyDown(document.body, { key: 'End' });
    expect(calls.cursor).toHaveBeenLastCalledWith(assets[199], false);
    // End scrolled to the last row, so its card exists and takes the focus.
    const scroller = container.querySelector('.grid-scroll') as HTMLElement;
    expect(scroller.scrollTop).toBeGreaterThan(8000);
    redraw({ cursorId: 'id199' });
    expect(document.activeElement).toBe(card('id199'));
    fireEvent.keyDown(card('id199'), { key: ' ' });
    expect(calls.preview).toHaveBeenCalledWith(assets[199]);
    fireEvent.keyDown(card('id199'), { key: 'Enter' });
    expect(calls.detail).toHaveBeenCalledWith(assets[199]);
  });

  it('leaves the keys to text fields, modifier shortcuts and open dialogs', () => {
    const assets = Array.from({ length: 10 }, (_, i) => asset(i));
    const { calls } = grid(assets, { cursorId: 'id0' });
    const field = document.createElement('input');
    document.body.append(field);
    fireEvent.keyDown(field, { key: 'ArrowRight' });
    fireEvent.keyDown(field, { key: ' ' });
    fireEvent.keyDown(document.body, { key: 'ArrowRight', ctrlKey: true });
    act(() => openModals.set(1));
    fireEvent.keyDown(document.body, { key: 'ArrowRight' });
    act(() => openModals.set(0));
    field.remove();
    expect(calls.cursor).not.toHaveBeenCalled();
    expect(calls.preview).not.toHaveBeenCalled();
  });

  it('selects the cards a rectangle drawn on empty space covers; a plain click there clears', () => {
    // The edge scroll runs once a frame while the rectangle is drawn: no frames here.
    vi.spyOn(globalThis, 'requestAnimationFrame').mockReturnValue(0);
    const assets = Array.from({ length: 20 }, (_, i) => asset(i));
    const base = new Set(['id19']);
    const { container, calls } = grid(assets, { selected: base });
    const scroller = container.querySelector('.grid-scroll') as HTMLElement;
    const at = (x: number, y: number, more: object = {}) => ({ clientX: x, clientY: y, button: 0, ...more });

    // From the gap left of the first card across two columns and two rows.
    fireEvent.pointerDown(scroller, at(5, 5));
    fireEvent.pointerMove(scroller, at(300, 300));
    fireEvent.pointerUp(scroller, at(300, 300));
    expect(calls.box).toHaveBeenLastCalledWith(['id0', 'id1', 'id5', 'id6'], null);
    expect(container.querySelector('[data-testid="marquee"]')).toBeNull();

    // With Ctrl held the cards join the selection there was.
    fireEvent.pointerDown(scroller, at(5, 5, { ctrlKey: true }));
    fireEvent.pointerMove(scroller, at(100, 100, { ctrlKey: true }));
    expect(container.querySelector('[data-testid="marquee"]')).not.toBeNull();
    fireEvent.pointerUp(scroller, at(100, 100));
    expect(calls.box).toHaveBeenLastCalledWith(['id0'], base);

    calls.box.mockClear();
    fireEvent.pointerDown(scroller, at(5, 5));
    fireEvent.pointerUp(scroller, at(6, 6));
    expect(calls.box).toHaveBeenCalledExactlyOnceWith([], null);

    // A press on a card is the card's own (a click, or a drag to the sidebar).
    calls.box.mockClear();
    const card = container.querySelector('[data-asset-id="id3"]')!;
    fireEvent.pointerDown(card, at(620, 50));
    fireEvent.pointerMove(scroller, at(900, 400));
    expect(calls.box).not.toHaveBeenCalled();
    vi.restoreAllMocks();
  });

  it('grows and shrinks the thumbnails with Ctrl+wheel, not with the wheel alone', () => {
    const { container, calls } = grid([asset(0)]);
    const scroller = container.querySelector('.grid-scroll') as HTMLElement;
    fireEvent.wheel(scroller, { deltaY: -100, ctrlKey: true });
    fireEvent.wheel(scroller, { deltaY: 100, ctrlKey: true });
    fireEvent.wheel(scroller, { deltaY: 100 });
    expect(calls.zoom.mock.calls).toEqual([[1], [-1]]);
  });
});
