// The program's own file picker, for dialogs that pick pictures from anywhere on the disk: a
// folder is read 120 entries a page (更多 asks the next), folders open with a double click or
// Enter, Backspace goes up. The choice buttons hand the chosen files on; a refusal is shown in
// the picker and the choice is kept.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Modal } from '../common/Modal';
import { convertFileSrc } from '../ipc/client';
import { externalFilesBrowse, externalFilesPreview } from '../ipc/commands';
import type { FolderEntry } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { addPage, emptyPages, nextOffset, PICKER_PAGE, type PickerPages } from './pickerPages';
import { PreviewLoader, type PreviewAnswer } from './previewLoader';
import { ErrorText } from '../common/ErrorText';

export interface PickerChoice {
  id: string;
  text: string;
}

function safeSrc(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

function PickerTile(props: {
  entry: FolderEntry;
  loader: PreviewLoader;
  selected: boolean;
  onClick: () => void;
  onOpen: () => void;
}) {
  const { entry, loader } = props;
  const key = `${entry.path}\n${entry.version ?? ''}`;
  const el = useRef<HTMLButtonElement>(null);
  const [answer, setAnswer] = useState<PreviewAnswer | undefined>(() =>
    entry.preview ? { src: entry.preview } : loader.known(key),
  );
  // The preview is asked for once the tile is in view, and the wish withdrawn when it leaves.
  useEffect(() => {
    const node = el.current;
    if (entry.directory || entry.preview || !node) return;
    let withdraw: (() => void) | null = null;
    const io = new IntersectionObserver(([e]) => {
      if (e.isIntersecting && !withdraw) withdraw = loader.want(key, entry.path, setAnswer);
      else if (!e.isIntersecting && withdraw) {
        withdraw();
        withdraw = null;
      }
    });
    io.observe(node);
    return () => {
      io.disconnect();
      withdraw?.();
    };
  }, [entry.directory, entry.preview, entry.path, key, loader]);
  const src = answer && 'src' in answer ? safeSrc(answer.src) : null;
  return (
    <button
      ref={el}
      type="button"
      className={`picker-tile${props.selected ? ' selected' : ''}`}
      role="option"
      aria-selected={props.selected}
      data-testid={entry.directory ? 'picker-folder' : 'picker-file'}
      data-path={entry.path}
      title={entry.name}
      onClick={props.onClick}
      onDoubleClick={props.onOpen}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && entry.directory) {
          e.preventDefault();
          props.onOpen();
        }
      }}
    >
      <span className="picker-thumb">
        {entry.directory ? (
          <svg className="file-folder-icon" viewBox="0 0 24 20" aria-hidden>
            <path d="M1 3a2 2 0 0 1 2-2h6l2 3h10a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2z" />
          </svg>
        ) : src ? (
          <img src={src} alt="" draggable={false} />
        ) : (
          <span className="file-ext">{(entry.name.split('.').pop() ?? '').toUpperCase()}</span>
        )}
      </span>
      <span className="picker-name">{entry.name}</span>
    </button>
  );
}

export function FilePicker(props: {
  title: string;
  /** The folder shown first; null: the home folder. */
  startPath: string | null;
  choices: PickerChoice[];
  /** Does the work of a choice; a text it returns (a refusal) keeps the picker open. */
  onPick: (paths: string[], choice: string) => Promise<string | null>;
  onClose: () => void;
}) {
  const [pages, setPages] = useState<PickerPages>(() => emptyPages(props.startPath));
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [loader] = useState(() => new PreviewLoader((path) => externalFilesPreview({ path })));
  const current = useRef(pages);
  useEffect(() => {
    current.current = pages;
  }, [pages]);

  const more = useCallback(async () => {
    const p = current.current;
    const offset = nextOffset(p);
    if (offset === null) return;
    setLoading(true);
    try {
      const reply = await externalFilesBrowse({ path: p.path ?? p.asked, offset, all: false });
      setPages((now) => addPage(now, p.asked, offset, reply));
      setError(null);
    } catch (e) {
      if (current.current.asked === p.asked) setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  const open = (path: string | null) => {
    const next = emptyPages(path);
    current.current = next;
    setPages(next);
    setSelected([]);
    void more();
  };

  useEffect(() => {
    void more();
  }, [more]);

  const toggle = (path: string) => setSelected((s) => (s.includes(path) ? s.filter((x) => x !== path) : [...s, path]));

  const choose = async (choice: string) => {
    setBusy(true);
    const refused = await props.onPick(selected, choice).catch((e: unknown) => errorText(e));
    setBusy(false);
    if (refused) setError(refused);
    else props.onClose();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Backspace' && pages.parent && !(e.target instanceof HTMLInputElement)) {
      e.preventDefault();
      open(pages.parent);
    }
  };

  return (
    <Modal
      title={props.title}
      testId="file-picker"
      onClose={props.onClose}
      actions={
        <>
          <span className="muted small picker-count">已选 {selected.length} 个文件</span>
          <button onClick={props.onClose}>取消</button>
          {props.choices.map((c) => (
            <button
              key={c.id}
              className="primary"
              disabled={busy || selected.length === 0}
              onClick={() => void choose(c.id)}
            >
              {c.text}
            </button>
          ))}
        </>
      }
    >
      <div className="picker" onKeyDown={onKey}>
        <div className="picker-bar">
          <button disabled={!pages.parent} onClick={() => pages.parent && open(pages.parent)}>
            上一级
          </button>
          <span className="files-path" data-testid="picker-path">
            {pages.path ?? '…'}
          </span>
        </div>
        <div className="picker-grid" role="listbox" aria-multiselectable aria-label="文件" data-testid="picker-grid">
          {pages.entries.map((e) => (
            <PickerTile
              key={e.path}
              entry={e}
              loader={loader}
              selected={selected.includes(e.path)}
              onClick={() => (e.directory ? undefined : toggle(e.path))}
              onOpen={() => (e.directory ? open(e.path) : toggle(e.path))}
            />
          ))}
        </div>
        <div className="picker-foot">
          <span className="muted small" data-testid="picker-shown">
            {pages.entries.length} / {pages.total}
          </span>
          {nextOffset(pages) !== null && pages.path !== null && (
            <button disabled={loading} onClick={() => void more()}>
              更多（每次 {PICKER_PAGE} 个）
            </button>
          )}
        </div>
        {error && (
          <div className="error-box" data-testid="picker-error">
            <ErrorText text={error} />
          </div>
        )}
      </div>
    </Modal>
  );
}
