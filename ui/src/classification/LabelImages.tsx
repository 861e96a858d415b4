// The pictures of a folder that carry one label, shown the way the file browser shows files.
// Chosen pictures are marked as examples (or counter-examples) of the label in the folder's
// record; a refusal is shown and the choice kept.
import { useEffect, useState } from 'react';
import { convertFileSrc } from '../ipc/client';
import { externalFilesPreview, folderClassificationImages } from '../ipc/commands';
import type { FolderEntry, Label } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { PreviewLoader, type PreviewAnswer } from '../files/previewLoader';
import { ErrorText } from '../common/ErrorText';

function safeSrc(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

function Picture(props: { entry: FolderEntry; loader: PreviewLoader; selected: boolean; onClick: () => void }) {
  const { entry, loader } = props;
  const key = `${entry.path}\n${entry.version ?? ''}`;
  const [answer, setAnswer] = useState<PreviewAnswer | undefined>(() =>
    entry.preview ? { src: entry.preview } : loader.known(key),
  );
  useEffect(() => {
    if (entry.preview) return;
    return loader.want(key, entry.path, setAnswer);
  }, [entry.preview, entry.path, key, loader]);
  const src = answer && 'src' in answer ? safeSrc(answer.src) : null;
  return (
    <button
      type="button"
      className={`label-picture${props.selected ? ' selected' : ''}`}
      aria-pressed={props.selected}
      title={entry.name}
      data-testid="label-picture"
      data-path={entry.path}
      onClick={props.onClick}
    >
      {src ? <img src={src} alt="" /> : <span className="file-ext">{entry.name}</span>}
    </button>
  );
}

export function LabelImages(props: {
  root: string;
  label: Label;
  /** Bumped when the folder's record changed: the pictures are read again. */
  revision: number;
  onExample: (paths: string[], positive: boolean) => Promise<string | null>;
}) {
  const { root, label, revision } = props;
  const [entries, setEntries] = useState<FolderEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [loader] = useState(() => new PreviewLoader((path) => externalFilesPreview({ path })));

  useEffect(() => {
    let live = true;
    folderClassificationImages({ path: root, tagId: label.id }).then(
      (e) => {
        if (!live) return;
        setEntries(e);
        setError(null);
        setSelected((s) => s.filter((p) => e.some((x) => x.path === p)));
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [root, label.id, revision]);

  const mark = async (positive: boolean) => {
    const refused = await props.onExample(selected, positive);
    setError(refused);
    if (!refused) setSelected([]);
  };

  return (
    <div className="label-images" data-testid="label-images">
      {error && (
        <div className="error-box small">
          <ErrorText text={error} />
        </div>
      )}
      {entries && entries.length === 0 && !error && <p className="muted small">没有带这个标签的图片。</p>}
      <div className="label-pictures">
        {entries?.map((e) => (
          <Picture
            key={e.path}
            entry={e}
            loader={loader}
            selected={selected.includes(e.path)}
            onClick={() => setSelected((s) => (s.includes(e.path) ? s.filter((x) => x !== e.path) : [...s, e.path]))}
          />
        ))}
      </div>
      {entries && entries.length > 0 && (
        <div className="inline-form">
          <button disabled={selected.length === 0} onClick={() => void mark(true)}>
            设为示例
          </button>
          <button disabled={selected.length === 0} onClick={() => void mark(false)}>
            设为反例
          </button>
        </div>
      )}
    </div>
  );
}
