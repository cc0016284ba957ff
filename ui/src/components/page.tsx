import { createContext, useContext, useSyncExternalStore } from 'react';
import type { FlowDeps } from '../flows/deps';
import type { SaveTextFile } from '../flows/export';
import type { FileQueue } from '../flows/queue';
import type { Player } from '../player/player';
import type { PrefStore } from '../state/preferences';
import type { Store } from '../state/store';
import type { BuildSettings } from '../settings';

export interface PageServices {
  store: Store;
  deps: FlowDeps;
  prefs: PrefStore;
  settings: BuildSettings;
  /** Where an export goes: the native save dialog, or a browser download. */
  saveText: SaveTextFile;
  /** Files opened by path, transcribed one after another. */
  fileQueue: FileQueue;
  /** Inside the app, with the native bridge; otherwise the page runs in simulation mode. */
  inNativeApp: boolean;
  /** Plays the audio of the timed transcription under review. */
  player: Player;
}

export const PageContext = createContext<PageServices | null>(null);

/** The page state and what the regions need to act on it. */
export function usePage() {
  const services = useContext(PageContext);
  if (!services) throw new Error('usePage outside the page');
  const state = useSyncExternalStore(services.store.subscribe, services.store.getState);
  return { ...services, state, dispatch: services.store.dispatch };
}
