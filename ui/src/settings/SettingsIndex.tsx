// The side index of the settings screen: one entry per section, a click scrolls the section to
// the top, and the entry of the section being read is marked as the page scrolls.
import { useEffect, useRef, useState, type RefObject } from 'react';

export interface IndexEntry {
  /** The id of the section's element on the page. */
  id: string;
  label: string;
}

/** How far below the top of the scrolled area a section's top may be and still count as read. */
const READING_LINE = 32;

/**
 * The section being read: the last one whose top has passed the reading line. At the end of the
 * page the sections below the line cannot reach it, so there the one last asked for (when in
 * view) or else the last one counts.
 */
export function currentSection(
  tops: { id: string; top: number }[],
  view: { top: number; bottom: number; atEnd: boolean },
  asked: string | null,
): string | null {
  if (tops.length === 0) return null;
  if (view.atEnd) {
    const wanted = tops.find((t) => t.id === asked);
    if (wanted && wanted.top >= view.top - 1 && wanted.top < view.bottom) return wanted.id;
    return tops[tops.length - 1].id;
  }
  let current = tops[0].id;
  for (const t of tops) if (t.top <= view.top + READING_LINE) current = t.id;
  return current;
}

export function SettingsIndex(props: { entries: IndexEntry[]; scroller: RefObject<HTMLElement | null> }) {
  const { entries, scroller } = props;
  const [current, setCurrent] = useState<string | null>(entries[0]?.id ?? null);
  const asked = useRef<string | null>(null);

  useEffect(() => {
    const box = scroller.current;
    if (!box) return;
    const measure = () => {
      const frame = box.getBoundingClientRect();
      const tops = entries
        .map((e) => ({ id: e.id, el: document.getElementById(e.id) }))
        .filter((t): t is { id: string; el: HTMLElement } => t.el !== null)
        .map((t) => ({ id: t.id, top: t.el.getBoundingClientRect().top }));
      const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
      setCurrent(currentSection(tops, { top: frame.top, bottom: frame.bottom, atEnd }, asked.current));
    };
    // The user scrolling by hand ends what a click on the index asked for.
    const own = () => {
      asked.current = null;
    };
    measure();
    box.addEventListener('scroll', measure, { passive: true });
    box.addEventListener('wheel', own, { passive: true });
    box.addEventListener('touchstart', own, { passive: true });
    // Sections grow as their contents load.
    const resized = new ResizeObserver(measure);
    resized.observe(box);
    if (box.firstElementChild) resized.observe(box.firstElementChild);
    return () => {
      box.removeEventListener('scroll', measure);
      box.removeEventListener('wheel', own);
      box.removeEventListener('touchstart', own);
      resized.disconnect();
    };
  }, [entries, scroller]);

  return (
    <nav className="settings-index" aria-label="设置目录" data-testid="settings-index">
      <ul>
        {entries.map((e) => (
          <li key={e.id}>
            <a
              href={`#${e.id}`}
              className={e.id === current ? 'current' : undefined}
              aria-current={e.id === current ? 'location' : undefined}
              onClick={(ev) => {
                ev.preventDefault();
                asked.current = e.id;
                document.getElementById(e.id)?.scrollIntoView({ block: 'start', behavior: 'smooth' });
                setCurrent(e.id);
              }}
            >
              {e.label}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}
