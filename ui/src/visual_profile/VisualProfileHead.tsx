// The panel's head (extraction, import of a share file, close) and the progress line of what runs.
import { useRef } from 'react';
import type { CloudProgress } from './profileModel';

export function VisualProfileHead(props: {
  folderName: string;
  /** While something runs, nothing else starts. */
  working: boolean;
  onExtractLocal: () => void;
  onExtractCloud: () => void;
  onImport: (file: File | undefined) => void;
  onClose: () => void;
}) {
  const { working } = props;
  const fileInput = useRef<HTMLInputElement>(null);
  return (
    <header className="vp-head">
      <h2>视觉设定 · {props.folderName}</h2>
      <div className="toolbar-spacer" />
      <button data-testid="vp-extract-local" disabled={working} onClick={props.onExtractLocal}>
        本地提炼
      </button>
      <button data-testid="vp-extract-cloud" disabled={working} onClick={props.onExtractCloud}>
        云端提炼
      </button>
      <button data-testid="vp-import" disabled={working} onClick={() => fileInput.current?.click()}>
        导入
      </button>
      <input
        ref={fileInput}
        type="file"
        accept=".json,application/json"
        hidden
        data-testid="vp-import-file"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = '';
          props.onImport(f);
        }}
      />
      <button aria-label="关闭" onClick={props.onClose}>
        关闭
      </button>
    </header>
  );
}

function cloudText(p: CloudProgress): string {
  if (p.phase === 'preview') return '正在检查图片分析…';
  if (p.phase === 'describe') return `正在分析图片 ${p.done + 1} / ${p.total}：${p.name}`;
  return '正在云端提炼…';
}

export function VisualProfileProgress(props: { busy: string | null; cloud: CloudProgress | null; onStop: () => void }) {
  const { busy, cloud } = props;
  if (!busy && !cloud) return null;
  return (
    <div className="vp-progress" data-testid="vp-progress">
      <div className={`bar${cloud?.phase === 'describe' ? '' : ' indeterminate'}`}>
        <div
          className="bar-fill"
          style={cloud?.phase === 'describe' ? { width: `${(cloud.done / cloud.total) * 100}%` } : undefined}
        />
      </div>
      <span>{cloud ? cloudText(cloud) : busy}</span>
      {cloud && <button onClick={props.onStop}>停止</button>}
    </div>
  );
}
