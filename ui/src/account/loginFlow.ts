// The cloud sign-in as the page follows it. Starting a login only asks for a mail or a QR code;
// the login ends when the quorvelle:// callback comes back as "cloud://auth-changed" or
// "cloud://auth-error". Each start has its own number, so the late reply of a login that a newer
// one replaced (the back end keeps only the newest) cannot change what is shown.
import type { AuthSnapshot } from '../ipc/types';

export type LoginMethod = 'email' | 'wechat';

export type LoginState =
  | { step: 'idle'; attempt: number }
  | { step: 'starting'; method: LoginMethod; attempt: number }
  | { step: 'mail-sent'; email: string; attempt: number }
  | { step: 'qr'; url: string; attempt: number }
  | { step: 'failed'; method: LoginMethod | null; text: string; attempt: number };

export type LoginAction =
  | { type: 'start'; method: LoginMethod }
  | { type: 'mail-sent'; attempt: number; email: string }
  | { type: 'qr'; attempt: number; url: string }
  | { type: 'start-failed'; attempt: number; text: string }
  | { type: 'auth-changed'; snapshot: AuthSnapshot }
  | { type: 'auth-error'; text: string }
  | { type: 'reset' };

export const INITIAL_LOGIN: LoginState = { step: 'idle', attempt: 0 };

export function loginReducer(state: LoginState, action: LoginAction): LoginState {
  switch (action.type) {
    case 'start':
      return { step: 'starting', method: action.method, attempt: state.attempt + 1 };
    case 'mail-sent':
      if (action.attempt !== state.attempt || state.step !== 'starting') return state;
      return { step: 'mail-sent', email: action.email, attempt: state.attempt };
    case 'qr':
      if (action.attempt !== state.attempt || state.step !== 'starting') return state;
      return { step: 'qr', url: action.url, attempt: state.attempt };
    case 'start-failed':
      if (action.attempt !== state.attempt || state.step !== 'starting') return state;
      return { step: 'failed', method: state.method, text: action.text, attempt: state.attempt };
    case 'auth-changed':
      return action.snapshot.logged_in ? { step: 'idle', attempt: state.attempt } : state;
    case 'auth-error':
      // The callback speaks for the pending login, whichever screen state the page is in.
      return {
        step: 'failed',
        method: state.step === 'mail-sent' ? 'email' : state.step === 'qr' ? 'wechat' : null,
        text: action.text,
        attempt: state.attempt,
      };
    case 'reset':
      return { step: 'idle', attempt: state.attempt + 1 };
  }
}

/** The one line that says who is signed in. */
export function accountLine(s: AuthSnapshot): string {
  if (!s.logged_in) return s.reason ?? '未登录 Quorvelle 账号';
  return s.display_name?.trim() || s.email?.trim() || s.user_id || '已登录';
}

/** The letter of the round badge in place of a picture from elsewhere. */
export function badgeLetter(s: AuthSnapshot): string {
  const source = s.display_name?.trim() || s.email?.trim() || '';
  return source ? Array.from(source)[0].toUpperCase() : '?';
}
