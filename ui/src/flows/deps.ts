import type { NativeCommands } from '../core/native';
import type { Store } from '../state/store';

export interface Clipboard {
  writeText(text: string): Promise<void>;
}

/** What a flow may touch: the store, the native commands and the clipboard. */
export interface FlowDeps {
  store: Store;
  native: NativeCommands;
  clipboard: Clipboard;
}
