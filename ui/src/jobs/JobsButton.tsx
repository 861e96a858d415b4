// The title bar's way into the job panel, seen from the library and the canvas alike. It also
// says when automatic naming is running.
import { useEffect, useState } from 'react';
import { useStore } from '../common/store';
import { JobPanel } from './JobPanel';
import { NamingStatus } from '../understanding/NamingStatus';
import { jobsStore, orphansStore, reloadJobs, startJobEvents } from './jobsStore';

export function JobsButton() {
  const [open, setOpen] = useState(false);
  const { items } = useStore(jobsStore);
  const orphans = useStore(orphansStore).length;
  const running = items.reduce((n, i) => n + (i.state === 'running' ? 1 : 0), 0);

  useEffect(() => {
    void startJobEvents();
    void reloadJobs();
  }, []);

  return (
    <>
      <NamingStatus />
      <button className="tab jobs-button" data-testid="jobs-button" title="生成任务" onClick={() => setOpen(true)}>
        任务
        {running + orphans > 0 && (
          <span className="badge" data-testid="jobs-badge">
            {running + orphans}
          </span>
        )}
      </button>
      {open && <JobPanel onClose={() => setOpen(false)} />}
    </>
  );
}
