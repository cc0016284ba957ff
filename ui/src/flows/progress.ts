// A transcription call followed from the page: its progress and segment
// events, a cancel, and a cancelled call told as information, not as an error.
import type { FlowDeps } from './deps';
import { failureText, setStatus } from './notify';

/** The exact failure of a cancelled transcription call. */
export const CANCELLED_MESSAGE = 'Transcription cancelled';

/** Runs one transcription call with the job view counting it; rethrows its failure. */
export async function trackJob<T>(deps: FlowDeps, call: () => Promise<T>): Promise<T> {
  deps.store.dispatch({ type: 'jobCallStarted' });
  let cancelled = false;
  try {
    return await call();
  } catch (failure) {
    cancelled = isCancelled(failure);
    throw failure;
  } finally {
    deps.store.dispatch({ type: 'jobCallEnded', cancelled });
  }
}

export function isCancelled(failure: unknown): boolean {
  return failureText(failure) === CANCELLED_MESSAGE;
}

/** A cancel is told on the status line; gives false for any other failure, left to the caller. */
export function reportCancelled(deps: FlowDeps, failure: unknown): boolean {
  if (!isCancelled(failure)) return false;
  const partial = deps.store.getState().job.cancelled;
  setStatus(deps, partial ? `${CANCELLED_MESSAGE}; the partial text is kept above the editor.` : CANCELLED_MESSAGE, 'info');
  return true;
}

/** Asks the native side to stop the running transcription and every queued one. */
export async function cancelJob(deps: FlowDeps): Promise<void> {
  if (deps.store.getState().job.calls === 0) return;
  setStatus(deps, 'Cancelling transcription...', 'info');
  try {
    await deps.native.cancelTranscription();
  } catch (failure) {
    setStatus(deps, `Could not cancel: ${failureText(failure)}`, 'error');
  }
}

/** Routes the job events into the view; the returned function stops both. */
export function listenToJobs(deps: FlowDeps): () => void {
  const stops = [
    deps.events('progress', (detail) => deps.store.dispatch({ type: 'jobProgressHeard', detail })),
    deps.events('segment', (detail) => deps.store.dispatch({ type: 'jobSegmentHeard', detail })),
  ];
  return () => stops.forEach((stop) => stop());
}
