// Messages at the bottom of the window: every failed command shows its text here.
import { errorText } from '../ipc/transport';
import { ErrorText } from './ErrorText';
import { canvasesOpen, pointsToReferences, referencesAsked } from './referencesLink';
import { Store, useStore } from './store';

export interface Notice {
  id: number;
  kind: 'error' | 'info';
  text: string;
}

export const notices = new Store<Notice[]>([]);
let nextId = 1;

/** How long a notice stays unless closed first: an error long enough to be read. */
export const NOTICE_MS: Record<Notice['kind'], number> = { info: 4000, error: 15000 };

export function notify(text: string, kind: Notice['kind'] = 'info'): void {
  const id = nextId++;
  notices.set((list) => [...list.slice(-4), { id, kind, text }]);
  setTimeout(() => dismiss(id), NOTICE_MS[kind]);
}

/** Shows a failure as "<what>：<error text>". */
export function reportError(what: string, e: unknown): void {
  notify(`${what}：${errorText(e)}`, 'error');
}

export function dismiss(id: number): void {
  notices.set((list) => list.filter((n) => n.id !== id));
}

export function Notices() {
  const list = useStore(notices);
  const canvases = useStore(canvasesOpen);
  if (list.length === 0) return null;
  return (
    <div className="notices" role="status">
      {list.map((n) => (
        <div key={n.id} className={`notice notice-${n.kind}`} data-testid={`notice-${n.kind}`}>
          <span>{n.kind === 'error' ? <ErrorText text={n.text} /> : n.text}</span>
          {canvases > 0 && pointsToReferences(n.text) && (
            <button
              onClick={() => {
                referencesAsked.set((k) => k + 1);
                dismiss(n.id);
              }}
            >
              打开外部引用
            </button>
          )}
          <button className="icon-button" aria-label="关闭" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
