// 素材发现: outside picture sites in a web view docked over this panel. The page draws only the
// frame (address, history buttons, title); the view itself is the back end's and is kept on the
// panel's rectangle, hidden while one of the page's own layers would lie under it.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { openModals } from '../common/Modal';
import { useStore } from '../common/store';
import { listen } from '../ipc/client';
import { errorText } from '../ipc/transport';
import { guideActive } from '../onboarding/guideModel';
import { ExtensionStatus } from './ExtensionStatus';
import { COVER_SELECTOR, overlaps, roundBounds, type Placement } from './placement';
import { ipcViewCommands, ViewDriver, type ViewCommands } from './viewDriver';
import './sourceBrowser.css';
import { ErrorText } from '../common/ErrorText';

export const STATUS_EVENT = 'source-browser://status';
export const TITLE_EVENT = 'source-browser://title';
export const NEW_WINDOW_EVENT = 'source-browser://new-window';
const LAST_URL_KEY = 'quorvelle.sourceBrowser.url';
/** Frames without a change before the panel stops watching its place. */
const QUIET_FRAMES = 30;

function lastUrl(): string {
  try {
    return localStorage.getItem(LAST_URL_KEY) ?? '';
  } catch {
    return '';
  }
}

function keepUrl(url: string) {
  try {
    localStorage.setItem(LAST_URL_KEY, url);
  } catch {
    // Without storage the panel starts empty next time.
  }
}

/** Where the view belongs now: the panel's rectangle, unless a page layer lies over it. */
export function measure(host: HTMLElement, panel: HTMLElement): Placement {
  const r = host.getBoundingClientRect();
  const guide = guideActive.get();
  // The guide dims the view instead of hiding it; other dialogs cover the whole window.
  let covered = openModals.get() - (guide ? 1 : 0) > 0;
  if (!covered) {
    for (const el of document.querySelectorAll(COVER_SELECTOR)) {
      if (panel.contains(el)) continue;
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.height > 0 && overlaps(box, r)) {
        covered = true;
        break;
      }
    }
  }
  return { bounds: roundBounds(r), visible: !covered, dimmed: guide };
}

export function SourceBrowserPanel(props: { onClose: () => void; commands?: ViewCommands }) {
  const panel = useRef<HTMLElement>(null);
  const host = useRef<HTMLDivElement>(null);
  // While the user types an address, the page's own address does not overwrite it.
  const editing = useRef(false);
  const [address, setAddress] = useState(lastUrl);
  const [title, setTitle] = useState('');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [opened, setOpened] = useState(false);
  const [driver] = useState(() => new ViewDriver(props.commands ?? ipcViewCommands, (e) => setError(errorText(e))));
  const guide = useStore(guideActive);
  const modals = useStore(openModals);

  const place = () => {
    if (panel.current && host.current) driver.place(measure(host.current, panel.current));
  };

  // Follows the panel while anything moves it: each change is watched frame by frame until
  // the place has stayed put for a while, so a sliding side bar is followed all the way.
  const watch = useRef<{ frame: number; quiet: number } | null>(null);
  const wake = () => {
    if (watch.current) {
      watch.current.quiet = 0;
      return;
    }
    const w = { frame: 0, quiet: 0 };
    watch.current = w;
    let last = '';
    const step = () => {
      if (!panel.current || !host.current) {
        watch.current = null;
        return;
      }
      const at = measure(host.current, panel.current);
      const key = JSON.stringify(at);
      if (key !== last) {
        last = key;
        w.quiet = 0;
        driver.place(at);
      } else if (++w.quiet >= QUIET_FRAMES) {
        watch.current = null;
        return;
      }
      w.frame = requestAnimationFrame(step);
    };
    step();
  };

  const open = (url: string) => {
    if (!host.current || !panel.current) return;
    setError(null);
    const at = measure(host.current, panel.current);
    void driver.show(url, at).then(() => {
      if (driver.open) {
        setOpened(true);
        keepUrl(url);
      }
    });
  };

  const go = (raw: string) => {
    const url = raw.trim();
    if (!url) return;
    setError(null);
    if (driver.open) {
      // Kept once the page reports it loaded: a refused address is never kept.
      void driver.navigate(url);
    } else {
      open(url);
    }
  };

  useEffect(() => {
    const offs = [
      listen<{ url: string; loading: boolean }>(STATUS_EVENT, ({ payload }) => {
        if (!editing.current) setAddress(payload.url);
        setLoading(payload.loading);
        if (!payload.loading) {
          setError(null);
          keepUrl(payload.url);
        }
      }),
      listen<string>(TITLE_EVENT, ({ payload }) => setTitle(typeof payload === 'string' ? payload : '')),
      // Pages never get windows of their own: the address loads in place.
      listen<string>(NEW_WINDOW_EVENT, ({ payload }) => {
        if (typeof payload === 'string' && driver.open) void driver.navigate(payload);
      }),
    ];
    const kept = lastUrl();
    if (kept) open(kept);
    return () => {
      for (const off of offs)
        void off.then(
          (u) => u(),
          () => {},
        );
      if (watch.current) cancelAnimationFrame(watch.current.frame);
      watch.current = null;
      void driver.hide();
    };
    // Once per opening of the panel.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const sizes = new ResizeObserver(wake);
    if (host.current) sizes.observe(host.current);
    sizes.observe(document.body);
    const changes = new MutationObserver(wake);
    changes.observe(document.body, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['class', 'style', 'open', 'hidden'],
    });
    window.addEventListener('resize', wake);
    document.addEventListener('transitionrun', wake, true);
    document.addEventListener('animationstart', wake, true);
    return () => {
      sizes.disconnect();
      changes.disconnect();
      window.removeEventListener('resize', wake);
      document.removeEventListener('transitionrun', wake, true);
      document.removeEventListener('animationstart', wake, true);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(place, [guide, modals, opened]);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!e.altKey || !driver.open) return;
      if (e.key === 'ArrowLeft') {
        e.preventDefault();
        void driver.back();
      } else if (e.key === 'ArrowRight') {
        e.preventDefault();
        void driver.forward();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [driver]);

  const onAddressKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      editing.current = false;
      go(address);
    }
  };

  return (
    <aside className="source-browser" ref={panel} data-testid="source-browser">
      <div className="source-bar">
        <button
          className="icon-button"
          aria-label="后退"
          title="后退 (Alt+←)"
          disabled={!opened}
          data-testid="source-back"
          onClick={() => void driver.back()}
        >
          ←
        </button>
        <button
          className="icon-button"
          aria-label="前进"
          title="前进 (Alt+→)"
          disabled={!opened}
          data-testid="source-forward"
          onClick={() => void driver.forward()}
        >
          →
        </button>
        <button
          className="icon-button"
          aria-label="刷新"
          title="刷新"
          disabled={!opened}
          data-testid="source-reload"
          onClick={() => void driver.reload()}
        >
          ⟳
        </button>
        <input
          className="source-address"
          data-testid="source-address"
          aria-label="网址"
          placeholder="输入网址，按回车打开"
          spellCheck={false}
          value={address}
          onChange={(e) => {
            editing.current = true;
            setAddress(e.target.value);
          }}
          onBlur={() => (editing.current = false)}
          onKeyDown={onAddressKey}
        />
        <button
          className="icon-button"
          aria-label="关闭素材发现"
          title="关闭"
          data-testid="source-close"
          onClick={props.onClose}
        >
          ✕
        </button>
      </div>
      <div className="source-title" data-testid="source-title" title={title}>
        {loading && <span className="source-loading" data-testid="source-loading" aria-label="加载中" />}
        {title || (opened ? '' : '素材发现')}
      </div>
      {error && (
        <div className="source-error" role="alert" data-testid="source-error">
          <ErrorText text={error} />
        </div>
      )}
      <div className="source-view" ref={host} data-testid="source-view">
        {!opened && (
          <p className="muted source-hint">输入网址后按回车，在这里浏览图片网站，把图片拖到素材库或画布即可采集。</p>
        )}
      </div>
      <ExtensionStatus />
    </aside>
  );
}
