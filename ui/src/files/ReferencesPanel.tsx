// 外部引用 of a project: outside files it uses in place, with their state on disk. A missing one
// is pointed at its new place; a changed one is accepted after the user is told what goes with
// the old content; an available one can be copied into the library.
import { useCallback, useEffect, useState } from 'react';
import { Modal } from '../common/Modal';
import { notify } from '../common/notices';
import { convertFileSrc } from '../ipc/client';
import { externalFilesCopy, externalFilesReferences, externalFilesUpdate, openDialog } from '../ipc/commands';
import type { Asset, ExternalReference } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { onExternalFilesChanged } from './fileEvents';
import { ErrorText } from '../common/ErrorText';

const STATUS: Record<string, string> = { available: '可用', missing: '缺失', changed: '已变化' };

function thumb(a: Asset): string | null {
  try {
    return a.thumb_path ? convertFileSrc(a.thumb_path) : null;
  } catch {
    return null;
  }
}

export function ReferencesPanel(props: { projectId: string }) {
  const { projectId } = props;
  const [list, setList] = useState<ExternalReference[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<{ id: string; text: string } | null>(null);
  const [confirm, setConfirm] = useState<Asset | null>(null);

  const load = useCallback(() => {
    externalFilesReferences({ projectId }).then(
      (l) => {
        setList(l);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  }, [projectId]);

  useEffect(() => {
    load();
    let stop: (() => void) | null = null;
    let live = true;
    void onExternalFilesChanged(load).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, [load]);

  const run = async (a: Asset, work: () => Promise<unknown>, done?: string) => {
    setRowError(null);
    try {
      await work();
      if (done) notify(done);
      load();
    } catch (e) {
      setRowError({ id: a.id, text: errorText(e) });
    }
  };

  const relocate = async (a: Asset) => {
    const picked = await openDialog({ title: `重新定位 ${a.name}`, multiple: false }).catch((e: unknown) => {
      setRowError({ id: a.id, text: errorText(e) });
      return null;
    });
    if (typeof picked !== 'string' || !picked) return;
    await run(a, () => externalFilesUpdate({ assetId: a.id, path: picked, acceptChanges: false }), '已重新定位');
  };

  return (
    <div className="references" data-testid="references">
      {error && (
        <div className="error-box">
          <ErrorText text={error} />
        </div>
      )}
      {list && list.length === 0 && <p className="muted">此项目没有使用本机上的外部文件。</p>}
      <ul className="reference-list">
        {list?.map(({ asset: a, status }) => {
          const src = thumb(a);
          return (
            <li key={a.id} className={`reference ${status}`} data-testid="reference" data-status={status}>
              <div className="reference-thumb">
                {src ? <img src={src} alt="" /> : <span>{a.ext?.toUpperCase()}</span>}
              </div>
              <div className="reference-text">
                <div className="reference-name">{a.name}</div>
                <div className="muted small reference-path" title={a.store_path ?? ''}>
                  {a.store_path}
                </div>
                {rowError?.id === a.id && (
                  <div className="error-text small" data-testid="reference-error">
                    <ErrorText text={rowError.text} />
                  </div>
                )}
              </div>
              <span className={`badge status-${status}`}>{STATUS[status] ?? status}</span>
              <div className="reference-actions">
                <button onClick={() => void relocate(a)}>重新定位…</button>
                {status === 'changed' && (
                  <button onClick={() => setConfirm(a)} data-testid="reference-update">
                    更新引用
                  </button>
                )}
                {status === 'available' && (
                  <button onClick={() => void run(a, () => externalFilesCopy({ assetId: a.id }), '已复制到素材库')}>
                    复制到素材库
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {confirm && (
        <Modal
          title="更新引用"
          testId="reference-update-dialog"
          onClose={() => setConfirm(null)}
          actions={
            <>
              <button onClick={() => setConfirm(null)}>取消</button>
              <button
                className="primary"
                data-testid="reference-update-confirm"
                onClick={() => {
                  const a = confirm;
                  setConfirm(null);
                  void run(
                    a,
                    () => externalFilesUpdate({ assetId: a.id, path: a.store_path ?? '', acceptChanges: true }),
                    '已更新引用',
                  );
                }}
              >
                接受新内容
              </button>
            </>
          }
        >
          <p>「{confirm.name}」的文件内容已在磁盘上改变。</p>
          <p>
            接受新内容后，这张图片基于旧内容的描述、自动命名、分类结果等分析记录以及颜色信息将被清除；名称、标签、项目和画布中的位置保留。
          </p>
        </Modal>
      )}
    </div>
  );
}
