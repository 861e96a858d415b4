// What the page had open (the screen, the project whose canvas was shown), kept in the tab's own
// storage so that a reload opens the same again. A failure to read or write it stays quiet.

const SCREEN_KEY = 'quorvelle.openScreen';
const PROJECT_KEY = 'quorvelle.openProject';

function read(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, value);
  } catch {
    // Storage refused (private mode, quota): the next reload starts afresh.
  }
}

export const openScreen = {
  get: () => read(SCREEN_KEY),
  set: (screen: string) => write(SCREEN_KEY, screen),
};

export const openProject = {
  get: () => read(PROJECT_KEY),
  set: (projectId: string | null) => write(PROJECT_KEY, projectId),
};
