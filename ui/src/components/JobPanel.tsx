import { useLayoutEffect, useRef } from 'react';
import { cancelJob } from '../flows/progress';
import { ariaKeys } from '../keyboard/shortcuts';
import { jobPercent, provisionalText, timeLeft, type JobView } from '../state/job';
import { usePage } from './page';

function fileName(path: string): string {
  return path.split('/').pop() ?? path;
}

/** What the running job is doing, in words. */
export function jobLabel(job: JobView): string {
  const percent = jobPercent(job);
  const name = job.file ? ` ${fileName(job.file)}` : '';
  switch (job.phase) {
    case 'downloading':
      return `Downloading the model${percent === null ? '' : ` ${percent}%`}`;
    case 'loading':
      return `Loading${name}...`;
    case 'transcribing':
      return `Transcribing${name}${percent === null ? '' : ` ${percent}%`}`;
  }
}

function ProgressLine({ job }: { job: JobView }) {
  const { deps } = usePage();
  const percent = jobPercent(job);
  const left = timeLeft(job.etaMs);
  const queued = job.calls - 1;
  return (
    <div className="flex items-center gap-3">
      <div className="min-w-0 flex-1">
        <div className="flex justify-between gap-2 text-xs text-slate-600 dark:text-slate-300">
          <span data-testid="job-label" className="truncate">{jobLabel(job)}</span>
          <span data-testid="job-time-left">
            {[left, queued > 0 ? `${queued} queued` : ''].filter(Boolean).join(' · ')}
          </span>
        </div>
        <div
          role="progressbar"
          aria-label="Transcription progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent ?? undefined}
          aria-valuetext={[jobLabel(job), left].filter(Boolean).join(', ')}
          className="mt-1 h-1.5 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800"
        >
          <div
            className={`h-full rounded-full bg-brand-600 ${percent === null ? 'w-1/3 motion-safe:animate-pulse' : ''}`}
            style={percent === null ? undefined : { width: `${percent}%` }}
          />
        </div>
      </div>
      <button
        type="button"
        aria-keyshortcuts={ariaKeys('cancelJob')}
        onClick={() => void cancelJob(deps)}
        className="rounded-md border border-slate-300 px-2.5 py-1 text-xs font-semibold text-slate-700 hover:bg-rose-50 hover:text-rose-700 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-rose-950/30 dark:hover:text-rose-300"
      >
        Cancel
      </button>
    </div>
  );
}

/** The text decoded so far. Its box holds a few lines: it stays scrolled to
 *  the end, where the newest words arrive. */
function ProvisionalText({ text, running }: { text: string; running: boolean }) {
  const box = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [text]);
  return (
    <p
      ref={box}
      data-testid="provisional-text"
      data-provisional={running ? 'running' : 'cancelled'}
      className={`mt-2 max-h-32 overflow-y-auto text-sm whitespace-pre-wrap italic select-text ${
        running ? 'text-slate-500 dark:text-slate-400' : 'text-slate-600 line-through decoration-slate-400/60 dark:text-slate-400'
      }`}
    >
      {text}
    </p>
  );
}

/** While a transcription runs: its progress, a Cancel control and the text
 *  decoded so far, set apart as provisional until the reply replaces it. After
 *  a cancel, the partial text stays, marked as cancelled, until dismissed. */
export function JobPanel() {
  const { state, dispatch } = usePage();
  const { job } = state;
  const running = job.calls > 0;
  if (!running && !job.cancelled) return null;
  const text = provisionalText(job);
  return (
    <section
      aria-label={running ? 'Running transcription' : 'Cancelled transcription'}
      className="border-b border-slate-200 bg-slate-50/70 px-5 py-3 dark:border-slate-900 dark:bg-slate-900/30"
    >
      {running ? (
        <ProgressLine job={job} />
      ) : (
        <div className="flex items-center justify-between text-xs text-slate-600 dark:text-slate-300">
          <span data-testid="job-cancelled" className="font-semibold">Transcription cancelled: partial text</span>
          <button
            type="button"
            onClick={() => dispatch({ type: 'jobPartialDismissed' })}
            className="rounded-md px-2 py-0.5 hover:bg-slate-200 dark:hover:bg-slate-800"
          >
            Dismiss
          </button>
        </div>
      )}
      {text !== '' && <ProvisionalText text={text} running={running} />}
    </section>
  );
}
