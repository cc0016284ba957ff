import type { FlowDeps } from './deps';
import { dictationHeard } from './dictation';
import { speechEnded } from './editor';
import { liveTextHeard } from './live';
import { listenToJobs } from './progress';
import { downloadHeard } from './models';
import { levelHeard, recorderEnded, sourceMoved, stopRecording } from './transcription';

/** Routes the native side's events to their flows for as long as the page
 *  listens; the returned function stops all of them. `now` times the level
 *  reports, in ms. */
export function listenToNative(deps: FlowDeps, now: () => number = () => performance.now()): () => void {
  const stops = [
    deps.events('speech-ended', (detail) => speechEnded(deps, detail)),
    deps.events('recording-ended', (detail) => void recorderEnded(deps, detail)),
    deps.events('input-level', (detail) => levelHeard(deps, detail, now())),
    deps.events('live-text', (detail) => liveTextHeard(deps, detail)),
    listenToJobs(deps),
    deps.events('download', (detail) => downloadHeard(deps, detail)),
    // Asked for when the window is closed during a recording.
    deps.events('stop-recording', () => void stopRecording(deps)),
    deps.events('recording-source-moved', (detail) => sourceMoved(deps, detail)),
    deps.events('dictation', (detail) => dictationHeard(deps, detail)),
  ];
  return () => stops.forEach((stop) => stop());
}
