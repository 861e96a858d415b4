// The onboarding guide's road: the sample project, the released pack, the pack's folder picked
// and imported into that project, then its canvas. Remembered once seen, so it offers itself only
// on the first open of an empty library.
import { ulid } from '../common/ids';
import { Store } from '../common/store';

export const SEEN_KEY = 'quorvelle.onboarding.seen';
export const PACK_FOLDER = '初始引导';
export const PROJECT_NAME = '我的第一次创作';

/** True while the guide is open: other screens (the source browser) dim themselves. */
export const guideActive = new Store(false);
/** Asked for from settings. */
export const guideRequested = new Store(0);

export const newOnboardingId = (make: () => string = ulid) => `onboarding-${make()}`;

export function seen(storage: Pick<Storage, 'getItem'> = localStorage): boolean {
  try {
    return storage.getItem(SEEN_KEY) === '1';
  } catch {
    return false;
  }
}

export function markSeen(storage: Pick<Storage, 'setItem'> = localStorage): void {
  try {
    storage.setItem(SEEN_KEY, '1');
  } catch {
    // A page without storage asks again next time.
  }
}

/** The picked folder must be the pack itself, not the folder it was released into. */
export function isPackFolder(path: string): boolean {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] === PACK_FOLDER;
}

/** Where the picker opens: the pack inside the released folder. */
export const packPath = (released: string) => `${released.replace(/[\\/]+$/, '')}/${PACK_FOLDER}`;
