// An import while it runs (a bar with "12 / 55" and a cancel, or while a folder is looked through
// or an onboarding pack goes in whole, a moving bar with the time so far) and what it came to,
// with the files that did not come in folded below.
import { useEffect, useState } from 'react';
import { oneLine, plainReason, type ItemOutcome } from './importRun';
import type { ImportProgress, ImportResult } from './useImports';
import './imports.css';

function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The current time, again every second while `on`. */
function useClock(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [on]);
  return now;
}

export function ImportProgressBar(props: { progress: ImportProgress; onCancel: () => void }) {
  const p = props.progress;
  const counted = p.total !== null;
  const now = useClock(!counted);
  return (
    <div className="import-progress" data-testid="import-progress">
      <div className={`bar${counted ? '' : ' indeterminate'}`}>
        <div
          className="bar-fill"
          style={counted ? { width: `${p.total ? (p.done / p.total) * 100 : 0}%` } : undefined}
        />
      </div>
      {counted ? (
        <>
          <span data-testid="import-count">
            正在导入 {p.done} / {p.total}
          </span>
          <button onClick={props.onCancel} disabled={p.cancelling}>
            {p.cancelling ? '正在取消…' : '取消'}
          </button>
        </>
      ) : (
        <span data-testid="import-count">正在导入文件夹… 已用时 {elapsed(Math.max(0, now - p.startedAt))}</span>
      )}
    </div>
  );
}

function Problem({ item }: { item: ItemOutcome }) {
  if (item.status === 'duplicate') {
    return (
      <li>
        <span className="problem-name">{item.name}</span>
        <span className="muted">已在素材库中</span>
      </li>
    );
  }
  const raw = item.detail ?? '无法读取';
  const line = plainReason(raw);
  return (
    <li>
      <span className="problem-name">{item.name}</span>
      <span className="problem-reason" title={line}>
        {line}
      </span>
      {line !== raw.trim() && (
        <details className="raw">
          <summary>详情</summary>
          <pre>{raw}</pre>
        </details>
      )}
    </li>
  );
}

export function ImportReport(props: { result: ImportResult; onDismiss: () => void }) {
  const r = props.result;
  return (
    <div className={`import-report import-${r.kind}`} data-testid="import-report" role="status">
      <div className="import-report-head">
        <span className="import-report-text" data-testid="import-summary" title={r.text}>
          {r.text}
        </span>
        <button className="icon-button" aria-label="关闭导入结果" onClick={props.onDismiss}>
          ×
        </button>
      </div>
      {r.problems.length > 0 && (
        <details className="import-problems">
          <summary>查看未导入的 {r.problems.length} 个文件</summary>
          <ul>
            {r.problems.map((item, i) => (
              <Problem key={i} item={item} />
            ))}
          </ul>
        </details>
      )}
      {r.detail && r.detail.trim() !== oneLine(r.detail) && (
        <details className="raw">
          <summary>详情</summary>
          <pre>{r.detail}</pre>
        </details>
      )}
    </div>
  );
}
