import type { NativeEvents } from '../core/commands.gen';
import type { NativeCommands } from '../core/native';
import type { Store } from '../state/store';

export interface Clipboard {
  writeText(text: string): Promise<void>;
}

/** Subscribes to one native event; the returned function ends the subscription. */
export type NativeEventSource = <N extends keyof NativeEvents>(
  name: N,
  handler: (detail: NativeEvents[N]) => void,
) => () => void;

/** What a flow may touch: the store, the native commands and events, and the clipboard. */
export interface FlowDeps {
  store: Store;
  native: NativeCommands;
  events: NativeEventSource;
  clipboard: Clipboard;
}
