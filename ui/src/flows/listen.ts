import type { FlowDeps } from './deps';
import { speechEnded } from './editor';

/** Routes the native side's events to their flows for as long as the page
 *  listens; the returned function stops all of them. */
export function listenToNative(deps: FlowDeps): () => void {
  const stops = [deps.events('speech-ended', (detail) => speechEnded(deps, detail))];
  return () => stops.forEach((stop) => stop());
}
