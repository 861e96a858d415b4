// The labels of the panel's scope with their counts: library labels polled every 3 s (redrawn
// only when the reply changed), a project's or a folder's read on demand. Create, edit, delete and
// the source picture of a label; example pictures (picked anywhere on the disk, or among a
// folder label's own pictures); a refused save keeps what the user typed.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { Modal } from '../common/Modal';
import { convertFileSrc } from '../ipc/client';
import {
  folderClassificationEdit,
  externalFilesIndex,
  folderClassificationView,
  localClassificationDeleteLabels,
  localClassificationExample,
  localClassificationLabels,
  localClassificationSaveLabel,
  localClassificationSource,
  projectClassificationLabels,
} from '../ipc/commands';
import type { Label } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { onFolderClassificationChanged } from '../files/fileEvents';
import { Poller } from '../common/poller';
import { FilePicker } from '../files/FilePicker';
import { pictureIdsFor, registerInTurn } from './examples';
import { LabelImages } from './LabelImages';
import { provenanceText, type Scope } from './statusMerge';
import { ErrorText } from '../common/ErrorText';

export const LABEL_POLL_MS = 3000;

type Edit = { id: string | null; name: string; description: string; enabled: boolean; error: string | null };

interface RowActions {
  toggle: () => void;
  pick: (l: Label) => void;
  source: (l: Label) => void;
  edit: (l: Label) => void;
  remove: (l: Label) => void;
  mark: (l: Label, paths: string[], positive: boolean) => Promise<string | null>;
}

interface RowProps {
  label: Label;
  root: string | null;
  editable: boolean;
  shown: boolean;
  revision: number;
  /** Work on the label; what it does does not change while the list is shown. */
  act: RowActions;
}

// One label; drawn again only when its own text changed (a poll during a run changes a few
// counts among hundreds of labels).
const LabelRow = memo(
  function LabelRow(props: RowProps) {
    const { label: l, root, act } = props;
    return (
      <li className={l.enabled ? 'label' : 'label disabled'} data-testid="label">
        <span className="label-name">{l.name}</span>
        <span className="label-count" data-testid="label-count">
          {l.count}
        </span>
        {l.has_examples && (
          <span className="muted small" data-testid="label-has-examples">
            有示例
          </span>
        )}
        <span className="muted small" title={l.provenance?.reason ?? undefined}>
          {provenanceText(l.provenance?.kind)}
          {l.provenance?.reason ? `：${l.provenance.reason}` : ''}
        </span>
        <span className="label-actions">
          {root && (
            <button aria-expanded={props.shown} onClick={act.toggle}>
              图片
            </button>
          )}
          <button onClick={() => act.pick(l)}>示例…</button>
          {props.editable && (
            <>
              {l.provenance?.asset_id && <button onClick={() => act.source(l)}>来源图片</button>}
              <button onClick={() => act.edit(l)}>编辑</button>
              <button onClick={() => act.remove(l)}>删除</button>
            </>
          )}
        </span>
        {root && props.shown && (
          <LabelImages
            root={root}
            label={l}
            revision={props.revision}
            onExample={(paths, positive) => act.mark(l, paths, positive)}
          />
        )}
      </li>
    );
  },
  (a, b) =>
    a.root === b.root &&
    a.editable === b.editable &&
    a.shown === b.shown &&
    (!b.shown || a.revision === b.revision) &&
    JSON.stringify(a.label) === JSON.stringify(b.label),
);

// Kept apart from the status: a progress event (many a second during a run) must not redraw a
// list of hundreds of labels.
export const LabelsView = memo(function LabelsView(props: { scope: Scope }) {
  const { scope } = props;
  const [labels, setLabels] = useState<Label[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [edit, setEdit] = useState<Edit | null>(null);
  const [source, setSource] = useState<{ label: Label; src: string | null; error: string | null } | null>(null);
  const [shown, setShown] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const [picking, setPicking] = useState<Label | null>(null);
  const poller = useRef<Poller<Label[]> | null>(null);
  const root = scope.kind === 'folder' ? scope.root : null;
  const projectId = scope.kind === 'project' ? scope.projectId : null;
  const kind = scope.kind;

  const read = useCallback(async (): Promise<Label[]> => {
    if (kind === 'project' && projectId) return projectClassificationLabels({ projectId });
    if (kind === 'folder' && root) return (await folderClassificationView({ path: root })).record.labels;
    return localClassificationLabels();
  }, [kind, projectId, root]);

  const reload = useCallback(() => {
    read().then(
      (l) => {
        setRevision((r) => r + 1);
        setLabels(l);
        setError(null);
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [read]);

  // Library labels change as a run goes: asked every 3 s while shown. The others are read once
  // and again on their change event.
  useEffect(() => {
    if (kind !== 'library') {
      reload();
      return;
    }
    const p = new Poller(read, LABEL_POLL_MS, setLabels, {
      sameTextNoRedraw: true,
      onError: (e) => setError(errorText(e)),
    });
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [read, kind, reload]);

  useEffect(() => {
    if (kind !== 'folder') return;
    let stop: (() => void) | null = null;
    let live = true;
    void onFolderClassificationChanged(reload).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, [kind, reload]);

  const save = async () => {
    if (!edit) return;
    try {
      if (root) {
        await folderClassificationEdit({
          root,
          action: 'save',
          id: edit.id,
          name: edit.name,
          description: edit.description,
          enabled: edit.enabled,
        });
      } else {
        await localClassificationSaveLabel({
          id: edit.id,
          name: edit.name,
          description: edit.description,
          enabled: edit.enabled,
        });
      }
      setEdit(null);
      reload();
      void poller.current?.tick();
    } catch (e) {
      setEdit({ ...edit, error: errorText(e) });
    }
  };

  const remove = async (l: Label) => {
    try {
      if (root) await folderClassificationEdit({ root, action: 'delete', ids: [l.id] });
      else await localClassificationDeleteLabels({ tagIds: [l.id] });
      reload();
    } catch (e) {
      setError(errorText(e));
    }
  };

  // Marks pictures as examples of a label; the refusal's text, or null once done.
  const markExamples = async (label: Label, paths: string[], positive: boolean): Promise<string | null> => {
    try {
      if (root) {
        const view = await folderClassificationView({ path: root });
        await folderClassificationEdit({
          root,
          action: 'example',
          id: label.id,
          ids: pictureIdsFor(view, paths),
          positive,
        });
      } else {
        const registered = await registerInTurn(paths, (path) => externalFilesIndex({ path }));
        if ('error' in registered) return `${registered.path}：${registered.error}`;
        await localClassificationExample({ tagId: label.id, assetIds: registered.ids, positive, projectId });
      }
      reload();
      void poller.current?.tick();
      return null;
    } catch (e) {
      return errorText(e);
    }
  };

  const showSource = async (l: Label) => {
    setSource({ label: l, src: null, error: null });
    try {
      const p = await localClassificationSource({ tagId: l.id, root });
      setSource({ label: l, src: p ? convertFileSrc(p) : null, error: null });
    } catch (e) {
      setSource({ label: l, src: null, error: errorText(e) });
    }
  };

  return (
    <div className="labels" data-testid="labels">
      <div className="labels-bar">
        <h4>标签</h4>
        {(kind === 'library' || kind === 'folder') && (
          <button
            data-testid="label-new"
            onClick={() => setEdit({ id: null, name: '', description: '', enabled: true, error: null })}
          >
            新建标签
          </button>
        )}
      </div>
      {error && (
        <div className="error-box">
          <ErrorText text={error} />
        </div>
      )}
      {labels && labels.length === 0 && <p className="muted small">还没有标签。</p>}
      <ul className="label-list">
        {labels?.map((l) => (
          <LabelRow
            key={l.id}
            label={l}
            root={root}
            editable={kind === 'library' || kind === 'folder'}
            shown={shown === l.id}
            revision={revision}
            act={{
              toggle: () => setShown((s) => (s === l.id ? null : l.id)),
              pick: setPicking,
              source: (x) => void showSource(x),
              edit: (x) =>
                setEdit({ id: x.id, name: x.name, description: x.description, enabled: x.enabled, error: null }),
              remove: (x) => void remove(x),
              mark: markExamples,
            }}
          />
        ))}
      </ul>
      {edit && (
        <Modal
          title={edit.id ? '编辑标签' : '新建标签'}
          testId="label-dialog"
          onClose={() => setEdit(null)}
          actions={
            <>
              <button onClick={() => setEdit(null)}>取消</button>
              <button className="primary" onClick={() => void save()} data-testid="label-save">
                保存
              </button>
            </>
          }
        >
          <label className="field">
            <span>名称</span>
            <input autoFocus value={edit.name} onChange={(e) => setEdit({ ...edit, name: e.target.value })} />
          </label>
          <label className="field">
            <span>说明</span>
            <textarea
              rows={3}
              value={edit.description}
              onChange={(e) => setEdit({ ...edit, description: e.target.value })}
            />
          </label>
          <label>
            <input
              type="checkbox"
              checked={edit.enabled}
              onChange={(e) => setEdit({ ...edit, enabled: e.target.checked })}
            />{' '}
            启用
          </label>
          {edit.error && (
            <div className="error-box" data-testid="label-error">
              <ErrorText text={edit.error} />
            </div>
          )}
        </Modal>
      )}
      {picking && (
        <FilePicker
          title={`为「${picking.name}」选择示例图片`}
          startPath={root}
          choices={[
            { id: 'positive', text: '设为示例' },
            { id: 'negative', text: '设为反例' },
          ]}
          onPick={(paths, choice) => markExamples(picking, paths, choice === 'positive')}
          onClose={() => setPicking(null)}
        />
      )}
      {source && (
        <Modal
          title={`「${source.label.name}」的来源`}
          onClose={() => setSource(null)}
          actions={<button onClick={() => setSource(null)}>关闭</button>}
        >
          {source.src ? (
            <img className="label-source" src={source.src} alt="" />
          ) : (
            <p className="muted">{source.error ?? '没有来源图片'}</p>
          )}
          <p className="muted small">
            {provenanceText(source.label.provenance?.kind)}
            {source.label.provenance?.asset_name ? ` · ${source.label.provenance.asset_name}` : ''}
          </p>
          {source.label.provenance?.reason && <p>{source.label.provenance.reason}</p>}
        </Modal>
      )}
    </div>
  );
});
