import { act, fireEvent, render, waitFor } from '@testing-library/react';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../ipc/client';
import type { CatalogOverview } from '../ipc/types';
import { CatalogBrowser } from './CatalogBrowser';
import { collectionDepths, SIDE_ROW } from './CatalogSide';

// A large library's side list: 254 tags and 1,000 collections in 100 chains ten deep.
const overview: CatalogOverview = {
  total: 0,
  untagged: 7,
  catalog: {
    tags: Array.from({ length: 254 }, (_, i) => ({
      id: `t${i}`,
      name: `标签${i}`,
      description: '',
      count: i,
      projectCount: 0,
    })),
    collections: Array.from({ length: 1000 }, (_, i) => ({
      id: `c${i}`,
      name: `集合${String(i).padStart(4, '0')}`,
      parent_id: i % 10 === 0 ? null : `c${i - 1}`,
      kind: 'collection',
      smart_query: null,
    })),
    prompts: [],
    tag_asset_ids: {},
  },
};

const invoke = vi.fn(async (cmd: string, args: unknown) => {
  if (cmd === 'catalog_overview') return overview as never;
  if (cmd === 'catalog_page') return [] as never;
  throw new Error(`unexpected ${cmd} ${JSON.stringify(args)}`);
});

beforeAll(() => {
  // jsdom lays nothing out: every scroller is 600 px tall.
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 800 });
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 600 });
  globalThis.ResizeObserver ??= class {
    observe() {}
    disconnect() {}
    unobserve() {}
  } as unknown as typeof ResizeObserver;
  setTransport({
    kind: 'bridge',
    label: 'main',
    invoke,
    listen: async () => () => {},
    convertFileSrc: (p) => p,
  });
});

describe('素材目录 side list', () => {
  it('draws only the rows in view of 1,254 views, and the rest as it scrolls', async () => {
    const { getByTestId, queryAllByTestId } = render(<CatalogBrowser onClose={() => {}} />);
    await waitFor(() => expect(queryAllByTestId('catalog-tag').length).toBeGreaterThan(0));
    const drawn = () => [...queryAllByTestId('catalog-tag'), ...queryAllByTestId('catalog-collection')];
    expect(drawn().length).toBeLessThan(60);
    expect(getByTestId('catalog-untagged').textContent).toBe('未打标签 7');

    // Scrolled to the end: the last collections are drawn, ten deep, and still only a window.
    const side = getByTestId('catalog-side');
    act(() => {
      side.scrollTop = (1000 + 254 + 5) * SIDE_ROW - 600;
      fireEvent.scroll(side);
    });
    const last = queryAllByTestId('catalog-collection').find((b) => b.textContent === '集合0999');
    expect(last).toBeDefined();
    expect(last!.style.paddingLeft).toBe(`${8 + 9 * 14}px`);
    expect(queryAllByTestId('catalog-tag')).toHaveLength(0);
    expect(drawn().length).toBeLessThan(60);

    // A drawn view still chooses the filter.
    fireEvent.click(last!);
    await waitFor(() => {
      const [, args] = invoke.mock.calls[invoke.mock.calls.length - 1];
      expect(args).toMatchObject({ filter: { kind: 'collections', id: 'c999' } });
    });
    expect(last!.className).toBe('active');
  });

  it('finds each collection’s depth in one pass, a missing parent as one level, and stops at a loop', () => {
    const depths = collectionDepths([
      { id: 'a', name: 'a', parent_id: null, kind: 'collection', smart_query: null },
      { id: 'b', name: 'b', parent_id: 'a', kind: 'collection', smart_query: null },
      { id: 'c', name: 'c', parent_id: 'b', kind: 'collection', smart_query: null },
      { id: 'x', name: 'x', parent_id: 'gone', kind: 'collection', smart_query: null },
      { id: 'l1', name: 'l1', parent_id: 'l2', kind: 'collection', smart_query: null },
      { id: 'l2', name: 'l2', parent_id: 'l1', kind: 'collection', smart_query: null },
    ]);
    expect(Object.fromEntries(depths)).toEqual({ a: 0, b: 1, c: 2, x: 1, l1: 16, l2: 16 });
  });
});
