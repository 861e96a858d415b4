// How long a piece of work has been going, ticking once a second.
import { useEffect, useState } from 'react';

/** "0:42", "12:05", "1:02:09"; never negative. */
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The time since `since` (milliseconds since the epoch). */
export function Elapsed(props: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <span className="elapsed" data-testid="elapsed" title="已用时间">
      {elapsedText(now - props.since)}
    </span>
  );
}
