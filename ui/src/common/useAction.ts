// The busy flag and refusal text of a screen's actions, the pair nearly every dialog keeps.
import { useCallback, useState } from 'react';
import { errorText } from '../ipc/transport';

export interface RunOptions {
  /** Says which action is running, for a busy bar. */
  label?: string;
  /** What failed, put before the refusal as `${failed}：${text}`. */
  failed?: string;
  /** Told the refusal text as it is kept, for screens that show it or act on it elsewhere. */
  onError?: (text: string) => void;
}

export interface Action {
  /** An action is running; `label` says which, when it was given one. */
  busy: boolean;
  label: string | null;
  error: string | null;
  setError: (error: string | null) => void;
  /** Runs `action` with the flag set and the last refusal cleared. A failure is kept as the
   * error text and answered with undefined; the call itself never throws. A string is the label. */
  run: <T>(action: () => Promise<T>, how?: string | RunOptions) => Promise<T | undefined>;
}

export function useAction(): Action {
  const [label, setLabel] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async <T>(action: () => Promise<T>, how: string | RunOptions = {}) => {
    const options = typeof how === 'string' ? { label: how } : how;
    setLabel(options.label ?? '');
    setError(null);
    try {
      return await action();
    } catch (e) {
      const text = options.failed ? `${options.failed}：${errorText(e)}` : errorText(e);
      setError(text);
      options.onError?.(text);
      return undefined;
    } finally {
      setLabel(null);
    }
  }, []);
  return { busy: label !== null, label: label || null, error, setError, run };
}
