import { reducer, type Action } from './reducer';
import type { PageState } from './types';

export interface Store {
  getState(): PageState;
  dispatch(action: Action): void;
  subscribe(listener: () => void): () => void;
}

/** The page's single state container: the top-level view creates it, the flows
 *  read the latest state from it after each await. */
export function createStore(initial: PageState): Store {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reducer(state, action);
      if (next === state) return;
      state = next;
      listeners.forEach((l) => l());
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
