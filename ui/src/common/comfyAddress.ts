// The address of the last local ComfyUI found ready, kept in local storage so that a new prompt
// card runs there without the user typing it again. Only a plain http(s) address is kept: one
// carrying a user name or password is not written to storage.
export const LINKED_COMFY_KEY = 'quorvelle.comfyEndpoint';

function plainAddress(text: string): string | null {
  try {
    const u = new URL(text.trim());
    if ((u.protocol !== 'http:' && u.protocol !== 'https:') || u.username || u.password) return null;
    return text.trim();
  } catch {
    return null;
  }
}

export function rememberComfyEndpoint(endpoint: string): void {
  const plain = plainAddress(endpoint);
  if (!plain) return;
  try {
    localStorage.setItem(LINKED_COMFY_KEY, plain);
  } catch {
    // Without storage the cards fall back to their own default.
  }
}

export function linkedComfyEndpoint(): string | null {
  try {
    const kept = localStorage.getItem(LINKED_COMFY_KEY);
    return kept === null ? null : plainAddress(kept);
  } catch {
    return null;
  }
}
