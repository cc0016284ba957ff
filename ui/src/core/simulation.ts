// Simulation mode's transcriptions (a page without the native side): they
// report progress and segments as the native side does, and a cancel stops
// them, so the page's progress view can be exercised in a plain browser.
import type { NativeEvents } from './commands.gen';

/** The simulated text with its timing, as the engine would give it: sent as
 *  segment events while it runs and in the reply, for the timed view and export. */
export const SIMULATED_SEGMENTS = [
  { start: 0, end: 1.8, text: ' [Web Simulation Mode]' },
  { start: 1.8, end: 4.6, text: ' This is a simulated transcription.' },
  { start: 4.6, end: 9.24, text: ' Real offline Whisper transcription needs the app run as the installed desktop application.' },
];

export const SIMULATED_TEXT =
  SIMULATED_SEGMENTS[0].text.trim() + '\n' + SIMULATED_SEGMENTS.slice(1).map((s) => s.text).join('').trim();

function send<N extends keyof NativeEvents>(name: N, detail: NativeEvents[N]): void {
  // Outside a browser (unit tests of the simulated answers) there is nobody to tell.
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(`lumaro:${name}`, { detail }));
}

interface Running {
  fail: (message: string) => void;
  timers: ReturnType<typeof setTimeout>[];
}

/** One simulated call after another, as the native lane runs them. */
export function simulatedTranscriber(durationMs: number) {
  const running = new Set<Running>();
  let jobs = 0;
  let lane: Promise<unknown> = Promise.resolve();

  function run(): Promise<string> {
    const job = `sim-${++jobs}`;
    const total = SIMULATED_SEGMENTS[SIMULATED_SEGMENTS.length - 1].end;
    const step = durationMs / (SIMULATED_SEGMENTS.length + 1);
    const started = Date.now();
    return new Promise<string>((resolve, reject) => {
      const entry: Running = { fail: reject, timers: [] };
      running.add(entry);
      const progress = (phase: string, done: number) => {
        const elapsedMs = Date.now() - started;
        const etaMs = done > 0 ? (elapsedMs * (total - done)) / done : -1;
        send('progress', { job, file: '', phase, done, total, elapsedMs, etaMs });
      };
      progress('loading', 0);
      SIMULATED_SEGMENTS.forEach((segment, i) => {
        entry.timers.push(setTimeout(() => {
          if (i === 0) progress('transcribing', 0);
          send('segment', { job, ...segment });
          progress('transcribing', segment.end);
        }, step * (i + 1)));
      });
      entry.timers.push(setTimeout(() => {
        running.delete(entry);
        resolve(JSON.stringify({ text: SIMULATED_TEXT, language: 'en', segments: SIMULATED_SEGMENTS }));
      }, durationMs));
      entry.fail = (message) => {
        entry.timers.forEach(clearTimeout);
        running.delete(entry);
        reject(message);
      };
    });
  }

  let cancelledBefore = 0;
  let calls = 0;
  return {
    transcribe(): Promise<string> {
      const number = ++calls;
      const result = lane.then(() => (number <= cancelledBefore ? Promise.reject('Transcription cancelled') : run()));
      lane = result.catch(() => undefined);
      return result;
    },
    cancel(): void {
      cancelledBefore = calls;
      for (const entry of [...running]) entry.fail('Transcription cancelled');
    },
  };
}
