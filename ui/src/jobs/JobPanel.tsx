// The generation job panel: running, failed and finished jobs with their actions, the Dreamina
// tasks that never reached the library, and the diagnostics receipts.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Elapsed } from '../common/Elapsed';
import { Modal, useCountedModal, useModalLayer } from '../common/Modal';
import { notify, reportError } from '../common/notices';
import { useStore } from '../common/store';
import {
  cancelCodexCreate,
  dismissGenJob,
  dreaminaTaskDiagnostics,
  generationDiagnostics,
  jimengRetrieveOrphan,
  recoverCloudVideo,
} from '../ipc/commands';
import type { DreaminaOrphan } from '../ipc/types';
import { copyText } from './clipboard';
import './jobs.css';
import { jobActions, lastPrompt, RUNNING, sectionJobs, type JobItem } from './jobList';
import { jobsStore, orphansStore, reloadJobs } from './jobsStore';
import { ErrorText } from '../common/ErrorText';

const ROW_H = 76;
const HEAD_H = 32;
const OVERSCAN = 6;

type Row = { head: string; count: number } | { job: JobItem };

const PROVIDERS: Record<string, string> = { codex: 'Codex', jimeng: '即梦', comfyui: 'ComfyUI' };
const providerLabel = (p: string) =>
  p.startsWith('quorvelle-cloud') ? 'Quorvelle Cloud' : (PROVIDERS[p] ?? (p || '未知'));

function formatTime(sec: number): string {
  const d = new Date(sec * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

interface Confirm {
  title: string;
  body: string;
  confirm: string;
  run: () => Promise<unknown>;
  failure: string;
}

/** Copies every receipt of a job with its queue row. */
export async function copyDiagnostics(jobId: string): Promise<void> {
  try {
    const d = await generationDiagnostics(jobId);
    if (d.attempts.length === 0 && d.task === null) {
      notify('这个旧会话没有诊断记录');
      return;
    }
    await copyText(JSON.stringify(d, null, 2));
    notify('诊断信息已复制到剪贴板');
  } catch (e) {
    reportError('复制诊断失败', e);
  }
}

function JobRow(props: {
  job: JobItem;
  busy: boolean;
  onAct: (work: () => Promise<unknown>, failure: string) => void;
  onConfirm: (c: Confirm) => void;
}) {
  const { job } = props;
  const a = jobActions(job);
  const status = job.state === 'running' ? (job.remote ?? RUNNING) : job.state === 'failed' ? job.error : '已完成';
  const images = job.turns.reduce((n, t) => n + t.images.length, 0);
  // Both re-attach to work already submitted; neither submits again.
  const retrieve: Confirm | null = a.recoverCloudVideo
    ? {
        title: '取回云端视频',
        body: '继续查询这个视频任务在云端的结果，不会重新生成。',
        confirm: '继续查询',
        run: () => recoverCloudVideo(job.id),
        failure: '取回视频失败',
      }
    : a.retrieveJimengVideo
      ? {
          title: '取回视频',
          body: '取回已提交的视频（继续查询，不重新生成）',
          confirm: '取回',
          run: () => jimengRetrieveOrphan(job.submitId!, lastPrompt(job), job.id),
          failure: '取回视频失败',
        }
      : null;
  return (
    <div className={`job-row job-${job.state}`} data-testid="job-row" data-job-id={job.id} style={{ height: ROW_H }}>
      <div className="job-main">
        <div className="job-prompt" title={job.prompt}>
          {job.prompt || '（无提示词）'}
        </div>
        <div className="job-meta">
          <span>{providerLabel(job.provider)}</span>
          <span>{job.media === 'video' ? '视频' : '图片'}</span>
          <span>{formatTime(job.createdAt)}</span>
          {job.state === 'running' && <Elapsed since={job.createdAt * 1000} />}
          {job.turns.length > 1 && <span>{job.turns.length} 轮</span>}
          {images > 0 && <span>{images} 个结果</span>}
        </div>
        <div className={job.state === 'failed' ? 'job-status error-text' : 'job-status'} data-testid="job-status">
          {status}
          {job.state === 'running' && job.streamed && <span className="job-stream"> · {job.streamed.slice(-120)}</span>}
        </div>
      </div>
      <div className="job-actions">
        {a.cancel && (
          <button disabled={props.busy} onClick={() => props.onAct(() => cancelCodexCreate(job.id), '取消任务失败')}>
            取消
          </button>
        )}
        {retrieve && (
          <button disabled={props.busy} onClick={() => props.onConfirm(retrieve)}>
            取回视频
          </button>
        )}
        <button
          title="复制这个任务的诊断信息"
          onClick={() => void copyDiagnostics(job.id)}
          data-testid="job-copy-diagnostics"
        >
          复制诊断
        </button>
        {a.dreaminaDiagnostics && (
          <button
            disabled={props.busy}
            title="向即梦查询这个任务并复制报告"
            onClick={() =>
              props.onAct(async () => {
                const report = await dreaminaTaskDiagnostics(job.submitId!);
                await copyText(JSON.stringify(report, null, 2));
                const saved = typeof report.saved_path === 'string' ? `，已保存到 ${report.saved_path}` : '';
                notify(`即梦任务诊断已复制到剪贴板${saved}`);
              }, '查询即梦任务诊断失败')
            }
          >
            即梦诊断
          </button>
        )}
        {a.dismiss && (
          <button disabled={props.busy} onClick={() => props.onAct(() => dismissGenJob(job.id), '移除任务失败')}>
            移除
          </button>
        )}
      </div>
    </div>
  );
}

function OrphanList(props: { onConfirm: (c: Confirm) => void }) {
  const orphans = useStore(orphansStore);
  if (orphans.length === 0) return null;
  const retrieve = (o: DreaminaOrphan) =>
    props.onConfirm({
      title: '取回即梦任务',
      body: `按任务编号 ${o.submit_id} 继续查询，把结果收入素材库，不会重新生成。`,
      confirm: '取回',
      failure: '取回即梦任务失败',
      run: async () => {
        // Off the list while it runs; back on it when the call fails.
        orphansStore.set((l) => l.filter((x) => x.submit_id !== o.submit_id));
        try {
          await jimengRetrieveOrphan(o.submit_id, o.prompt, null);
        } catch (e) {
          orphansStore.set((l) => (l.some((x) => x.submit_id === o.submit_id) ? l : [...l, o]));
          throw e;
        }
      },
    });
  return (
    <section className="jobs-orphans" data-testid="jobs-orphans">
      <h4>即梦上有、素材库里没有的任务</h4>
      {orphans.map((o) => (
        <div key={o.submit_id} className="job-row orphan-row" data-testid="orphan-row">
          <div className="job-main">
            <div className="job-prompt" title={o.prompt}>
              {o.prompt || '（无提示词）'}
            </div>
            <div className="job-meta">
              <span>{o.submit_id}</span>
              <span>{o.gen_task_type}</span>
              <span>{o.gen_status}</span>
            </div>
          </div>
          <div className="job-actions">
            <button onClick={() => retrieve(o)}>取回</button>
          </div>
        </div>
      ))}
    </section>
  );
}

/** Rows of a long list: only those in view (and a few around) are drawn. */
function VirtualRows(props: { rows: Row[]; render: (r: Row) => ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    const ro =
      typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);
  const offsets: number[] = [];
  let total = 0;
  for (const r of props.rows) {
    offsets.push(total);
    total += 'head' in r ? HEAD_H : ROW_H;
  }
  // First row below the top edge, by binary search over the offsets.
  let lo = 0;
  let hi = props.rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] < top) lo = mid + 1;
    else hi = mid;
  }
  const first = Math.max(0, lo - OVERSCAN);
  let last = first;
  while (last < props.rows.length && offsets[last] < top + height) last++;
  last = Math.min(props.rows.length, last + OVERSCAN);
  return (
    <div className="jobs-scroll" ref={box} onScroll={(e) => setTop(e.currentTarget.scrollTop)} data-testid="jobs-list">
      <div style={{ height: total, position: 'relative' }}>
        {props.rows.slice(first, last).map((r, i) => (
          <div
            key={'head' in r ? `h:${r.head}` : r.job.id}
            style={{ position: 'absolute', top: offsets[first + i], left: 0, right: 0 }}
          >
            {props.render(r)}
          </div>
        ))}
      </div>
    </div>
  );
}

export function JobPanel(props: { onClose: () => void }) {
  return createPortal(<JobPanelBody onClose={props.onClose} />, document.body);
}

function JobPanelBody(props: { onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();
  useModalLayer(box, props.onClose);
  const { items, loaded, error } = useStore(jobsStore);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [confirm, setConfirm] = useState<Confirm | null>(null);

  useEffect(() => {
    void reloadJobs();
  }, []);

  const act = (id: string, work: () => Promise<unknown>, failure: string) => {
    setBusy((b) => new Set(b).add(id));
    work()
      .catch((e) => reportError(failure, e))
      // A refused call may still have changed the row (a re-attach that found nothing marks it failed).
      .finally(() => {
        void reloadJobs();
        setBusy((b) => {
          const n = new Set(b);
          n.delete(id);
          return n;
        });
      });
  };

  const s = sectionJobs(items);
  const rows: Row[] = [];
  for (const [head, list] of [
    ['进行中', s.running],
    ['失败', s.failed],
    ['已完成', s.done],
  ] as const) {
    if (list.length === 0) continue;
    rows.push({ head, count: list.length });
    for (const job of list) rows.push({ job });
  }

  return (
    <div
      className="drawer-backdrop"
      onMouseDown={(e) => {
        // Mounted from the title bar: a press in here must not start a window drag.
        e.stopPropagation();
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <aside
        ref={box}
        className="jobs-drawer"
        role="dialog"
        aria-label="生成任务"
        data-testid="job-panel"
        tabIndex={-1}
      >
        <div className="detail-head">
          <span>生成任务</span>
          <span className="titlebar-spacer" />
          <button onClick={() => void reloadJobs()}>刷新</button>
          <button className="icon-button" aria-label="关闭任务面板" onClick={props.onClose}>
            ×
          </button>
        </div>
        {error && (
          <div className="error-box" data-testid="jobs-error">
            读取任务失败：
            <ErrorText text={error} />
          </div>
        )}
        <OrphanList onConfirm={setConfirm} />
        {loaded && rows.length === 0 && !error && (
          <div className="empty" data-testid="jobs-empty">
            暂无生成任务
          </div>
        )}
        {!loaded && <div className="muted jobs-loading">正在读取任务…</div>}
        <VirtualRows
          rows={rows}
          render={(r) =>
            'head' in r ? (
              <h4 className="jobs-head" style={{ height: HEAD_H }}>
                {r.head}（{r.count}）
              </h4>
            ) : (
              <JobRow
                job={r.job}
                busy={busy.has(r.job.id)}
                onAct={(work, failure) => act(r.job.id, work, failure)}
                onConfirm={(c) => setConfirm(c)}
              />
            )
          }
        />
      </aside>
      {confirm && (
        <Modal
          title={confirm.title}
          onClose={() => setConfirm(null)}
          testId="job-confirm"
          actions={
            <>
              <button onClick={() => setConfirm(null)}>取消</button>
              <button
                className="primary"
                onClick={() => {
                  const c = confirm;
                  setConfirm(null);
                  act(c.title, c.run, c.failure);
                }}
              >
                {confirm.confirm}
              </button>
            </>
          }
        >
          <p>{confirm.body}</p>
        </Modal>
      )}
    </div>
  );
}
