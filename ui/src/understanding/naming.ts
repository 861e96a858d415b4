// The naming count lives with the naming status; the job events feed it.
import { Store } from '../common/store';

/** Image naming runs in progress, as "codex://auto-active" last said. */
export const namingActive = new Store<number>(0);
