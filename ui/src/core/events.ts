// How the native side tells the page about things no command asked for: it
// dispatches a CustomEvent named `lumaro:<name>` on the window.

import type { NativeEvents } from './commands.gen';

export type { NativeEvents };

/** Calls `handler` with each event's detail until the returned function is called. */
export function onNativeEvent<N extends keyof NativeEvents>(
  name: N,
  handler: (detail: NativeEvents[N]) => void,
): () => void {
  const type = `lumaro:${name}`;
  const listener = (event: Event) => handler((event as CustomEvent<NativeEvents[N]>).detail);
  window.addEventListener(type, listener);
  return () => window.removeEventListener(type, listener);
}
