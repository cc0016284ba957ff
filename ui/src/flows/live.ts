import { KEYS, type PrefStore } from '../state/preferences';
import type { NativeEvents } from '../core/commands.gen';
import type { FlowDeps } from './deps';

/** The Live switch: flipped and remembered for the next start of the page. */
export function toggleLiveMode(deps: FlowDeps, prefs: PrefStore): void {
  deps.store.dispatch({ type: 'liveModeToggled' });
  prefs.set(KEYS.liveMode, deps.store.getState().liveMode ? 'true' : 'false');
}

/** A live-text report; one whose fields are not of the declared types is dropped. */
export function liveTextHeard(deps: FlowDeps, detail: NativeEvents['live-text']): void {
  const { committed, tail, behind } = detail;
  if (typeof committed !== 'string' || typeof tail !== 'string' || typeof behind !== 'boolean') return;
  deps.store.dispatch({ type: 'liveTextHeard', text: { committed, tail, behind } });
}
