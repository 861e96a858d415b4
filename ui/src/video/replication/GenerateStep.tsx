// The fourth step: the video generated from the rewritten text, then imported or exported.
import { useEffect, useMemo, useRef, useState } from 'react';
import { BusyBar, ErrorLine } from '../../common/ErrorText';
import { Poller } from '../../common/poller';
import { uuid } from '../../common/ids';
import { useAction } from '../../common/useAction';
import { codexCreateImage, saveDialog, threadCreate, videoReplication } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import {
  generateData,
  generationArgs,
  generationView,
  latestGeneration,
  RATIOS,
  usableProducts,
  type CaseItem,
  type GenerateForm,
  type Job,
} from './model';
import { safeSrc } from './shared';

const DURATIONS = [4, 5, 6, 8, 10, 12];

/** The video made from the case's result: a generate record first, then the canvas generation
 * under that record's job id and turn key. The project's jobs are asked for every 2.5 s while
 * shown; the back end works out each generation's state from its job and output. */
export function GenerateStep(props: { item: CaseItem; projectId: string; prefs: unknown }) {
  const { item, projectId } = props;
  const products = useMemo(() => usableProducts(props.prefs), [props.prefs]);
  const [jobs, setJobs] = useState<Job[] | null>(null);
  const [form, setForm] = useState<GenerateForm>(() => ({
    prompt: (typeof item.rewrittenText === 'string' ? item.rewrittenText : '').slice(0, 12000),
    productId: '',
    duration: 5,
    ratio: '9:16',
  }));
  const { label: busy, error, setError, run } = useAction();
  // The record whose canvas submission this page has sent and not yet seen answered: until the
  // generation job exists the back end cannot tell it from one that was never sent.
  const [submitting, setSubmitting] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const poller = useRef<Poller<Job[]> | null>(null);

  useEffect(() => {
    const p = new Poller<Job[]>(
      () => videoReplication({ projectId, action: 'list', data: {} }),
      2500,
      (v) => setJobs(Array.isArray(v) ? v : []),
      { sameTextNoRedraw: true, onError: (e) => setError(errorText(e)) },
    );
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [projectId, setError]);

  const job = latestGeneration(jobs ?? [], item.id);
  const view = generationView(job);
  const product = products.find((x) => x.id === form.productId) ?? products[0];
  const pending = !!job && submitting === job.id && job.state === 'interrupted';

  const generate = async () => {
    setNotice(null);
    await run(async () => {
      const record = await videoReplication({ projectId, action: 'create', data: generateData(item, form, product) });
      const thread = await threadCreate({
        id: uuid(),
        projectId: item.projectId,
        title: `视频复刻 · ${item.title?.trim() || '视频复刻'}`,
        origin: 'direct',
      });
      setSubmitting(record.id);
      // Sent once: the call ends with the generation, and its state comes from the job list.
      codexCreateImage(generationArgs(record, item.projectId, thread.id, form))
        .catch((e: unknown) => setError(errorText(e)))
        .finally(() => {
          setSubmitting(null);
          void poller.current?.tick();
        });
    }, '正在提交生成');
    void poller.current?.tick();
  };

  const runAction = async (label: string, action: () => Promise<string | null>) => {
    setNotice(null);
    const notice = await run(action, label);
    if (notice !== undefined) setNotice(notice);
    void poller.current?.tick();
  };

  const importOutput = () =>
    runAction('正在导入素材库', async () => {
      await videoReplication({ projectId, action: 'import', data: { id: job!.id } });
      return '视频已导入素材库';
    });

  const exportOutput = () =>
    runAction('正在导出视频', async () => {
      const path = await saveDialog({
        title: '导出视频',
        defaultPath: `${item.title?.trim() || '视频复刻'}.mp4`,
        filters: [{ name: '视频', extensions: ['mp4'] }],
      });
      if (!path) return null;
      await videoReplication({ projectId, action: 'export', data: { id: job!.id, path } });
      return `已导出到 ${path}`;
    });

  const src = job?.outputPath ? safeSrc(job.outputPath) : null;
  return (
    <div className="rep-step" data-testid="rep-generate">
      <h3>生成视频</h3>
      {job && (
        <p data-testid="rep-generate-state" data-state={job.state}>
          {pending ? '正在提交生成' : view.label}
          {!pending && view.note ? `：${view.note}` : ''}
        </p>
      )}
      {(view.running || pending) && <BusyBar label="正在生成视频" />}
      {src && (view.canImport || view.canExport) && (
        <video className="rep-video" data-testid="rep-output" src={src} controls muted />
      )}
      {(view.canImport || view.canExport) && (
        <div className="rep-row">
          {view.canImport && (
            <button className="primary" disabled={!!busy} onClick={() => void importOutput()}>
              导入素材库
            </button>
          )}
          {view.canExport && (
            <button disabled={!!busy} onClick={() => void exportOutput()}>
              导出视频…
            </button>
          )}
        </div>
      )}
      {view.canGenerate && !pending && jobs !== null && (
        <div className="rep-generate-form">
          <label className="field">
            <span>视频提示词</span>
            <textarea
              rows={5}
              maxLength={12000}
              value={form.prompt}
              onChange={(e) => setForm({ ...form, prompt: e.target.value })}
            />
          </label>
          <div className="rep-row">
            <label className="field">
              <span>产品</span>
              <select
                value={product?.id ?? ''}
                onChange={(e) => setForm({ ...form, productId: e.target.value })}
                disabled={products.length === 0}
              >
                {products.length === 0 && <option value="">先在偏好设置中添加产品</option>}
                {products.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>时长</span>
              <select value={form.duration} onChange={(e) => setForm({ ...form, duration: Number(e.target.value) })}>
                {DURATIONS.map((d) => (
                  <option key={d} value={d}>
                    {d} 秒
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span>画面比例</span>
              <select value={form.ratio} onChange={(e) => setForm({ ...form, ratio: e.target.value })}>
                {RATIOS.map((r) => (
                  <option key={r} value={r}>
                    {r}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <button
            className="primary"
            disabled={!!busy || !product || !form.prompt.trim()}
            onClick={() => void generate()}
          >
            {job ? '重新生成视频' : '生成视频'}
          </button>
        </div>
      )}
      {busy && <BusyBar label={busy} />}
      {notice && <p className="muted">{notice}</p>}
      <ErrorLine error={error} />
    </div>
  );
}
