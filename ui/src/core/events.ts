// Events the native side sends the page: CustomEvents named `lumaro:<name>`
// on window, with the detail commands.gen.ts declares for each.
import type { NativeEvents } from './commands.gen';

export type { NativeEvents };
export type NativeEventName = keyof NativeEvents;

/** Calls `handler` with each event's detail until the returned function is called. */
export function onNativeEvent<N extends NativeEventName>(
  name: N,
  handler: (detail: NativeEvents[N]) => void,
): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<NativeEvents[N]>).detail);
  window.addEventListener(`lumaro:${name}`, listener);
  return () => window.removeEventListener(`lumaro:${name}`, listener);
}
