// Messages at the bottom of the window: every failed command shows its text here.
import { errorText } from '../ipc/transport';
import { Store, useStore } from './store';

export interface Notice {
  id: number;
  kind: 'error' | 'info';
  text: string;
}

export const notices = new Store<Notice[]>([]);
let nextId = 1;

export function notify(text: string, kind: Notice['kind'] = 'info'): void {
  const id = nextId++;
  notices.set((list) => [...list.slice(-4), { id, kind, text }]);
  if (kind === 'info') setTimeout(() => dismiss(id), 4000);
}

/** Shows a failure as "<what>：<error text>"; errors stay until dismissed. */
export function reportError(what: string, e: unknown): void {
  notify(`${what}：${errorText(e)}`, 'error');
}

export function dismiss(id: number): void {
  notices.set((list) => list.filter((n) => n.id !== id));
}

export function Notices() {
  const list = useStore(notices);
  if (list.length === 0) return null;
  return (
    <div className="notices" role="status">
      {list.map((n) => (
        <div key={n.id} className={`notice notice-${n.kind}`} data-testid={`notice-${n.kind}`}>
          <span>{n.text}</span>
          <button className="icon-button" aria-label="关闭" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
