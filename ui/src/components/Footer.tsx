import type { StatusType } from '../state/types';
import { usePage } from './page';

const DOT: Record<StatusType, string> = {
  info: 'bg-brand-500',
  success: 'bg-emerald-500',
  error: 'bg-rose-500',
};

export function Footer() {
  const { state } = usePage();
  return (
    <footer className="flex h-8 shrink-0 items-center justify-between gap-4 border-t border-slate-200 bg-white px-6 text-micro text-slate-500 dark:border-slate-900 dark:bg-slate-950">
      <div className="flex min-w-0 items-center gap-1.5" role="status" data-status-type={state.status.type}>
        <span className={`h-1.5 w-1.5 shrink-0 rounded-full ${DOT[state.status.type]}`} />
        <span className="truncate" data-testid="status-text">{state.status.text}</span>
      </div>
      <div className="shrink-0">
        Local Device: <strong>Offline Capable</strong>
      </div>
    </footer>
  );
}
