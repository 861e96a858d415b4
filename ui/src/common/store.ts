// A tiny observable value for state shared across screens (notices, busy flags, open modals).
import { useSyncExternalStore } from 'react';

export class Store<T> {
  private subs = new Set<() => void>();
  constructor(private value: T) {}
  get = (): T => this.value;
  set = (next: T | ((prev: T) => T)): void => {
    this.value = typeof next === 'function' ? (next as (p: T) => T)(this.value) : next;
    for (const s of this.subs) s();
  };
  subscribe = (fn: () => void): (() => void) => {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  };
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
