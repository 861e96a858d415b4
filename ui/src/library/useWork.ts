import { useCallback, useState } from 'react';

/** The long task under way, named in the scope bar; the import buttons wait while there is one. */
export interface Work {
  label: string | null;
  showWork: (label: string | null) => void;
  /** Shows `label` while `fn` runs. */
  runWork: <T>(label: string, fn: () => Promise<T>) => Promise<T | undefined>;
}

export function useWork(): Work {
  const [label, showWork] = useState<string | null>(null);
  const runWork = useCallback(async <T>(label: string, fn: () => Promise<T>): Promise<T | undefined> => {
    showWork(label);
    try {
      return await fn();
    } finally {
      showWork(null);
    }
  }, []);
  return { label, showWork, runWork };
}
