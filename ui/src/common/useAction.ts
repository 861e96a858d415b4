// The busy flag and refusal text of a screen's actions, the pair nearly every dialog keeps.
import { useCallback, useState } from 'react';
import { errorText } from '../ipc/transport';

export interface Action {
  /** An action is running; `label` says which, when it was given one. */
  busy: boolean;
  label: string | null;
  error: string | null;
  setError: (error: string | null) => void;
  /** Runs `action` with the flag set and the last refusal cleared. A failure is kept as the
   * error text and answered with undefined; the call itself never throws. */
  run: <T>(action: () => Promise<T>, label?: string) => Promise<T | undefined>;
}

export function useAction(): Action {
  const [label, setLabel] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async <T>(action: () => Promise<T>, name = ''): Promise<T | undefined> => {
    setLabel(name);
    setError(null);
    try {
      return await action();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setLabel(null);
    }
  }, []);
  return { busy: label !== null, label: label || null, error, setError, run };
}
