// The signed-in account as every screen sees it: the snapshot of the back end, never a token.
import { Store } from '../common/store';
import { cloudAuthSnapshot, cloudRestoreSession } from '../ipc/commands';
import type { AuthSnapshot } from '../ipc/types';

export const accountStore = new Store<AuthSnapshot | null>(null);

let restoreTried = false;

/**
 * Reads the snapshot; when it says signed out in a build with the cloud, redeems the stored
 * login once per page. A failed redeem leaves the user shown as signed out.
 */
export async function loadAccount(): Promise<AuthSnapshot> {
  const snapshot = await cloudAuthSnapshot();
  accountStore.set(snapshot);
  if (snapshot.logged_in || !snapshot.cloud_available || restoreTried) return snapshot;
  restoreTried = true;
  try {
    const restored = await cloudRestoreSession();
    accountStore.set(restored);
    return restored;
  } catch {
    return snapshot;
  }
}

/** For tests: the next load tries the stored login again. */
export function resetAccountForTests(): void {
  restoreTried = false;
  accountStore.set(null);
}
