// A file from the disk shown large: the back end first allows the file (`external_files_media`),
// the viewer then loads the path it answered. Arrows step through the folder's files; Esc closes.
import { useEffect, useRef, useState } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import { convertFileSrc } from '../ipc/client';
import { externalFilesMedia } from '../ipc/commands';
import type { FolderEntry } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { ErrorText } from '../common/ErrorText';

const VIDEO = /\.(mp4|mov|m4v|webm|mkv|avi)$/i;
const STEPS: Record<string, 1 | -1> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function FileViewer(props: { file: FolderEntry; onStep: (d: 1 | -1) => void; onClose: () => void }) {
  const { file } = props;
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();
  useModalLayer(box, props.onClose);
  const [shown, setShown] = useState<{ path: string; src: string | null; error: string | null }>({
    path: '',
    src: null,
    error: null,
  });
  useEffect(() => {
    let live = true;
    externalFilesMedia({ path: file.path }).then(
      (p) => live && setShown({ path: file.path, src: convertFileSrc(p), error: null }),
      (e) => live && setShown({ path: file.path, src: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [file.path]);
  const current = shown.path === file.path ? shown : { src: null, error: null };
  return (
    <div
      ref={box}
      className="preview"
      role="dialog"
      aria-modal="true"
      aria-label={`预览 ${file.name}`}
      data-testid="file-viewer"
      tabIndex={-1}
      onClick={props.onClose}
      onKeyDown={(e) => {
        if (STEPS[e.key] && !(e.target instanceof HTMLVideoElement)) {
          e.preventDefault();
          props.onStep(STEPS[e.key]);
        }
      }}
    >
      {current.error ? (
        <span className="error-box" data-testid="file-viewer-error">
          <ErrorText text={current.error} />
        </span>
      ) : current.src && VIDEO.test(file.name) ? (
        <video src={current.src} controls autoPlay muted onClick={(e) => e.stopPropagation()} />
      ) : current.src ? (
        <img src={current.src} alt={file.name} />
      ) : (
        <span className="muted">正在打开…</span>
      )}
      <div className="preview-caption">
        <span className="preview-name">{file.name}</span>
        <span className="muted">{file.path}</span>
        <span className="muted">Esc 关闭</span>
      </div>
    </div>
  );
}
