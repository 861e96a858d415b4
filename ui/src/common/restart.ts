// A restart of the program after a move: every pending save is sent and has succeeded first,
// then the user confirms. A failed save cancels the restart, so no change is lost with the page.
import { errorText } from '../ipc/transport';
import { flushPendingSaves } from './pendingSaves';

export interface RestartDeps {
  flush: () => Promise<void>;
  confirm: () => Promise<boolean>;
  restart: () => Promise<unknown>;
}

export type RestartOutcome = { kind: 'restarting' } | { kind: 'declined' } | { kind: 'save-failed'; text: string };

export async function restartAfterSaves(deps: RestartDeps): Promise<RestartOutcome> {
  try {
    await deps.flush();
  } catch (e) {
    return { kind: 'save-failed', text: `有更改未能保存，已取消重新启动：${errorText(e)}` };
  }
  if (!(await deps.confirm())) return { kind: 'declined' };
  await deps.restart();
  return { kind: 'restarting' };
}

export const defaultFlush = flushPendingSaves;
