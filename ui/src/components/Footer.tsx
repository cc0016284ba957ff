import type { StatusType } from '../state/types';
import { usePage } from './page';

const DOT: Record<StatusType, string> = {
  info: 'bg-brand-500',
  success: 'bg-emerald-500',
  error: 'bg-rose-500',
};

export function Footer() {
  const { state } = usePage();
  const { text, type } = state.status;
  const line = (
    <span data-testid="status-text">
      {text}
    </span>
  );
  // Two regions that are always there: news is read out politely, an error at once.
  // The regions cut the line short themselves: WebKit leaves the text of a
  // block-level span out of what it tells screen readers.
  return (
    <footer className="flex h-8 shrink-0 items-center justify-between gap-4 border-t border-slate-200 bg-white px-6 text-micro text-slate-500 dark:text-slate-400 dark:border-slate-900 dark:bg-slate-950">
      <div className="flex min-w-0 items-center gap-1.5" data-status-type={type}>
        <span className={`h-1.5 w-1.5 shrink-0 rounded-full ${DOT[type]}`} />
        <div role="status" aria-live="polite" className="min-w-0 truncate">
          {type !== 'error' && line}
        </div>
        <div role="alert" className="min-w-0 truncate">
          {type === 'error' && line}
        </div>
      </div>
      <div className="shrink-0">
        Local Device: <strong>Offline Capable</strong>
      </div>
    </footer>
  );
}
