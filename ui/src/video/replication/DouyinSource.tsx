import { useEffect, useRef, useState } from 'react';
import { BusyBar, ErrorLine } from '../../common/ErrorText';
import { Poller } from '../../common/poller';
import { useAction } from '../../common/useAction';
import { videoReplication } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { ACQUISITION_STATE, acquisitionActions, type Acquisition } from './model';
import type { StepProps } from './shared';

/** A Douyin share text fetched in the back end's own window; the case's acquisitions are asked
 * for every 1.5 s while shown. A ready one gives the case its reference (the case list does). */
export function DouyinSource(props: StepProps) {
  const { item, projectId, save } = props;
  const [text, setText] = useState(item.shareText ?? '');
  const [acquisitions, setAcquisitions] = useState<Acquisition[] | null>(null);
  const { busy, error, setError, run } = useAction();
  const poller = useRef<Poller<Acquisition[]> | null>(null);

  useEffect(() => {
    const p = new Poller<Acquisition[]>(
      () => videoReplication({ projectId, action: 'douyin-list', data: { caseId: item.id } }),
      1500,
      (v) => setAcquisitions(Array.isArray(v) ? v : []),
      { sameTextNoRedraw: true, onError: (e) => setError(errorText(e)) },
    );
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [projectId, item.id, setError]);

  const act = async (send: () => Promise<Acquisition>) => {
    await run(send);
    void poller.current?.tick();
  };
  // The case goes with an acquisition's own actions too, though the back end reads only the id.
  const actOn = (action: 'douyin-cancel' | 'douyin-login' | 'douyin-retry', id: string) => {
    const data = { id, caseId: item.id };
    return act(() => videoReplication({ projectId, action, data }));
  };

  const fetchVideo = async () => {
    if (text !== (item.shareText ?? '')) await save(item, { shareText: text });
    await act(() => videoReplication({ projectId, action: 'douyin-create', data: { text, caseId: item.id } }));
  };

  const running = acquisitions?.some((a) => acquisitionActions(a.state).running) ?? false;
  return (
    <div className="rep-douyin">
      <label className="field">
        <span>抖音分享文字</span>
        <textarea
          rows={3}
          value={text}
          maxLength={8000}
          placeholder="粘贴抖音的分享文字或链接"
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <button className="primary" disabled={busy || running || !text.trim()} onClick={() => void fetchVideo()}>
        获取视频
      </button>
      <ErrorLine error={error} />
      <ul className="rep-acquisitions" aria-label="抖音获取记录">
        {acquisitions?.map((a) => {
          const can = acquisitionActions(a.state);
          return (
            <li key={a.id} data-testid="rep-acquisition" data-state={a.state}>
              <span className="rep-acq-state">{ACQUISITION_STATE[a.state] ?? a.state}</span>
              {a.message && <span className="muted small">{a.message}</span>}
              {can.running && <BusyBar label="正在获取抖音视频" />}
              <span className="rep-acq-actions">
                {can.cancel && (
                  <button disabled={busy} onClick={() => void actOn('douyin-cancel', a.id)}>
                    取消
                  </button>
                )}
                {can.login && (
                  <button disabled={busy || running} onClick={() => void actOn('douyin-login', a.id)}>
                    登录后获取
                  </button>
                )}
                {can.retry && (
                  <button disabled={busy || running} onClick={() => void actOn('douyin-retry', a.id)}>
                    重新获取
                  </button>
                )}
              </span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
