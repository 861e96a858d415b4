// 视频复刻 of the open project: the cases on the left (asked for every 2.5 s while open), the
// chosen case's four steps on the right. Every call is an action of `video_replication`.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from '../../common/Modal';
import { Poller } from '../../common/poller';
import { uuid } from '../../common/ids';
import { videoReplication } from '../../ipc/commands';
import type { StoredReplicationPreferences } from '../../ipc/types';
import { errorText } from '../../ipc/transport';
import { ErrorLine, ErrorText } from '../../common/ErrorText';
import { caseId, newCase, offered, saveData, STEPS, withLocal, type CaseItem } from './model';
import { CaseView } from './CaseView';
import { PreferencesEditor } from './PreferencesEditor';
import '../video.css';

export function ReplicationManager(props: { projectId: string; onClose: () => void }) {
  const { projectId } = props;
  const [listed, setListed] = useState<CaseItem[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  // Cases the page saved or is saving, laid over the listing until it shows them.
  const [local, setLocal] = useState<Map<string, CaseItem>>(new Map());
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [prefs, setPrefs] = useState<StoredReplicationPreferences | null>(null);
  const [capabilities, setCapabilities] = useState<unknown>(null);
  const [capabilityError, setCapabilityError] = useState<string | null>(null);
  const [editingPrefs, setEditingPrefs] = useState(false);
  const [prefsError, setPrefsError] = useState<string | null>(null);
  const poller = useRef<Poller<CaseItem[]> | null>(null);

  useEffect(() => {
    const p = new Poller<CaseItem[]>(
      () => videoReplication({ projectId, action: 'case-list', data: {} }),
      2500,
      (v) => {
        setListError(null);
        setListed(Array.isArray(v) ? v : []);
      },
      { sameTextNoRedraw: true, onError: (e) => setListError(errorText(e)) },
    );
    poller.current = p;
    p.start();
    videoReplication({ projectId, action: 'preferences', data: {} }).then(setPrefs, (e) => {
      setPrefs(null);
      setPrefsError(errorText(e));
    });
    videoReplication({ projectId, action: 'capabilities', data: {} }).then(setCapabilities, (e) => {
      setCapabilities(null);
      setCapabilityError(errorText(e));
    });
    return () => p.stop();
  }, [projectId]);

  const cases = useMemo(() => withLocal(listed ?? [], local), [listed, local]);
  const current = cases.find((c) => c.id === chosen) ?? null;

  /** Saves a change of a case; a refused save keeps the change on screen with the reason. */
  const save = async (c: CaseItem, change: Partial<CaseItem>) => {
    const edited = { ...c, ...change };
    setLocal((m) => new Map(m).set(c.id, edited));
    setError(null);
    try {
      const stored = await videoReplication({ projectId, action: 'case-save', data: saveData(c, change) });
      setLocal((m) => new Map(m).set(c.id, { ...edited, ...stored }));
      void poller.current?.tick();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };

  const pick = useCallback((id: string) => {
    setChosen(id);
    setEditingPrefs(false);
  }, []);

  const create = () => {
    const c = newCase(projectId, caseId(uuid()), prefs);
    setChosen(c.id);
    setEditingPrefs(false);
    void save(c, {});
  };

  return (
    <Modal
      title="视频复刻"
      testId="replication"
      onClose={props.onClose}
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="rep">
        <aside className="rep-cases" aria-label="复刻任务">
          <button className="primary" onClick={create}>
            新建复刻任务
          </button>
          <button aria-pressed={editingPrefs} onClick={() => setEditingPrefs((v) => !v)}>
            偏好设置
          </button>
          <p className="muted small" data-testid="rep-credits">
            {cloudOffer(capabilities, capabilityError)}
          </p>
          {listError && (
            <p className="error-text">
              读取复刻任务失败：
              <ErrorText text={listError} />
            </p>
          )}
          {listed === null && !listError && <p className="muted">正在读取…</p>}
          {listed !== null && cases.length === 0 && <p className="muted">还没有复刻任务</p>}
          <ul>
            {cases.map((c) => (
              <CaseRow key={c.id} id={c.id} title={c.title} step={c.step} active={c.id === chosen} onPick={pick} />
            ))}
          </ul>
        </aside>
        <section className="rep-main">
          <ErrorLine error={error} testId="rep-error" />
          {editingPrefs ? (
            <PreferencesEditor
              stored={prefs}
              loadError={prefsError}
              projectId={projectId}
              onSaved={(p) => {
                setPrefs(p);
                setPrefsError(null);
              }}
            />
          ) : current ? (
            <CaseView
              key={current.id}
              item={current}
              projectId={projectId}
              save={save}
              capabilities={capabilities}
              prefs={prefs}
            />
          ) : (
            <p className="muted">选择左侧的任务，或新建一个复刻任务。</p>
          )}
        </section>
      </div>
    </Modal>
  );
}

// One entry of the case list; a poll that changes one case redraws that entry alone.
const CaseRow = memo(function CaseRow(props: {
  id: string;
  title: string | null | undefined;
  step: number | undefined;
  active: boolean;
  onPick: (id: string) => void;
}) {
  const step = props.step ?? 1;
  return (
    <li>
      <button
        className={props.active ? 'rep-case active' : 'rep-case'}
        data-testid="rep-case"
        onClick={() => props.onPick(props.id)}
      >
        <span className="rep-case-title">{props.title || '视频复刻'}</span>
        <span className="muted small">
          第 {step} 步 · {STEPS[step - 1] ?? ''}
        </span>
      </button>
    </li>
  );
});

/** One line on what the cloud offers now and at what price. */
function cloudOffer(capabilities: unknown, error: string | null): string {
  if (error) return `云端服务暂不可用：${error}`;
  if (capabilities === null) return '正在读取云端服务…';
  const parts = (
    [
      ['video-analysis', '视频分析'],
      ['text-rewrite', '文案改写'],
    ] as const
  ).map(([op, name]) => {
    const credits = offered(capabilities, op);
    return credits === null ? `${name}暂不可用` : `${name} ${credits} 积分`;
  });
  return parts.join(' · ');
}
