// The transcription the page is waiting for, as the native side reports it:
// how far it has got, the text decoded so far, and the calls queued behind it.
import type { NativeEvents } from '../core/commands.gen';

export type JobPhase = 'loading' | 'downloading' | 'transcribing';

export interface JobView {
  /** Transcription calls not yet answered, the running one included. */
  calls: number;
  /** The job whose events are shown; null until the first event of a call. */
  id: string | null;
  file: string;
  phase: JobPhase;
  done: number;
  total: number;
  /** Negative while unknown. */
  etaMs: number;
  /** Text decoded so far, provisional until the call's reply. */
  segments: string[];
  /** The last call was cancelled: its partial text stays, marked as such. */
  cancelled: boolean;
}

export const IDLE_JOB: JobView = {
  calls: 0, id: null, file: '', phase: 'loading', done: 0, total: 0, etaMs: -1, segments: [], cancelled: false,
};

export type JobAction =
  | { type: 'jobCallStarted' }
  /** `cancelled`: the call failed with the cancel message. */
  | { type: 'jobCallEnded'; cancelled: boolean }
  | { type: 'jobProgressHeard'; detail: NativeEvents['progress'] }
  | { type: 'jobSegmentHeard'; detail: NativeEvents['segment'] }
  | { type: 'jobPartialDismissed' };

function isPhase(phase: string): phase is JobPhase {
  return phase === 'loading' || phase === 'downloading' || phase === 'transcribing';
}

/** A new job id starts a new view: the text of the one before was answered or dropped. */
function forJob(job: JobView, id: string): JobView {
  return job.id === id ? job : { ...IDLE_JOB, calls: job.calls, id };
}

export function jobReducer(job: JobView, action: JobAction): JobView {
  switch (action.type) {
    case 'jobCallStarted':
      return job.calls === 0 ? { ...IDLE_JOB, calls: 1 } : { ...job, calls: job.calls + 1 };
    case 'jobCallEnded': {
      const calls = Math.max(0, job.calls - 1);
      // The reply's final text takes the provisional text's place; a cancel keeps it.
      if (action.cancelled) return { ...job, calls, cancelled: job.segments.length > 0 };
      return { ...IDLE_JOB, calls };
    }
    case 'jobProgressHeard': {
      const { detail } = action;
      if (job.calls === 0 || !isPhase(detail.phase) || !Number.isFinite(detail.done)) return job;
      const next = forJob(job, detail.job);
      const done = next.phase === detail.phase ? Math.max(next.done, detail.done) : detail.done;
      return {
        ...next,
        file: detail.file,
        phase: detail.phase,
        done,
        total: Number.isFinite(detail.total) ? detail.total : 0,
        etaMs: Number.isFinite(detail.etaMs) ? detail.etaMs : -1,
      };
    }
    case 'jobSegmentHeard': {
      const { detail } = action;
      if (job.calls === 0 || typeof detail.text !== 'string') return job;
      const next = forJob(job, detail.job);
      return { ...next, segments: [...next.segments, detail.text] };
    }
    case 'jobPartialDismissed':
      return job.calls === 0 ? IDLE_JOB : { ...job, cancelled: false };
  }
}

/** Whole percent of the phase, or null when the phase has no measure. */
export function jobPercent(job: JobView): number | null {
  if (!(job.total > 0)) return null;
  return Math.min(100, Math.floor((job.done / job.total) * 100));
}

/** "42 s left", "3 min left", "1 h 5 min left"; empty while unknown. */
export function timeLeft(etaMs: number): string {
  if (!(etaMs >= 0)) return '';
  const seconds = Math.ceil(etaMs / 1000);
  if (seconds < 60) return `${seconds} s left`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `${minutes} min left`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
}

/** The provisional text as it will read: segments carry their own leading spaces. */
export function provisionalText(job: JobView): string {
  return job.segments.join('').trim();
}
