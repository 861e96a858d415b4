// The library's search box: it searches as the user types, after a short pause; Enter searches at
// once. The scope changes only when the query does, so a pause keeps the selection.
import { useEffect, useRef, useState } from 'react';
import { parseSearchBox } from './query';
import { scopeKey, type Scope } from './scope';

/** How long typing pauses before the search runs. */
const SEARCH_DELAY_MS = 250;

export function useSearchBox(setScope: (update: (current: Scope) => Scope) => void) {
  const [text, setText] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const apply = (typed: string) => {
    clearTimeout(timer.current);
    const q = parseSearchBox(typed);
    const next: Scope = q.kind === 'all' ? { kind: 'all' } : q.kind === 'smart' ? { kind: 'smart', query: q.query } : q;
    setScope((current) => (scopeKey(current) === scopeKey(next) ? current : next));
  };
  const type = (typed: string) => {
    setText(typed);
    clearTimeout(timer.current);
    if (!typed.trim()) apply('');
    else timer.current = setTimeout(() => apply(typed), SEARCH_DELAY_MS);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  const clear = () => {
    setText('');
    apply('');
  };
  /** Forgets what was typed, for a scope chosen elsewhere: the box holds only what the user typed. */
  const forget = () => {
    clearTimeout(timer.current);
    setText('');
  };
  return { text, apply, type, clear, forget };
}

export type SearchBox = ReturnType<typeof useSearchBox>;
