import { restoreDeleted } from '../flows/editor';
import { SectionHeading } from './controls';
import { TrashIcon } from './icons';
import { usePage } from './page';

export function HistorySection() {
  const { state, dispatch, deps } = usePage();
  const history = state.deletedHistory;
  return (
    <section className="flex flex-col gap-2.5" aria-label="Deleted History">
      <div className="flex items-center justify-between">
        <SectionHeading icon={<TrashIcon size={14} />}>Deleted History</SectionHeading>
        {history.length > 0 && (
          <button
            type="button"
            onClick={() => dispatch({ type: 'historyClearedAll' })}
            className="text-micro font-bold text-rose-600 hover:underline dark:text-rose-400"
          >
            Clear All
          </button>
        )}
      </div>
      {history.length === 0 ? (
        <p className="text-mini text-slate-500 dark:text-slate-400 italic">No deleted records yet.</p>
      ) : (
        <ul className="flex max-h-45 flex-col gap-2 overflow-y-auto" data-testid="history-list">
          {history.map((entry) => (
            <li key={entry.id}>
              <button
                type="button"
                title="Click to restore this text"
                onClick={() => restoreDeleted(deps, entry.text, entry.id)}
                className="group w-full rounded-xl border border-slate-200/50 bg-slate-50 p-2.5 text-left -outline-offset-2 transition-colors hover:bg-slate-100 dark:border-slate-800/50 dark:bg-slate-900/40 dark:hover:bg-slate-800/50"
              >
                <span className="flex items-center justify-between text-nano font-bold text-slate-500 dark:text-slate-400">
                  <span>{entry.timestamp}</span>
                  <span className="font-black transition-colors group-hover:text-brand-500 dark:group-hover:text-brand-400">Restore →</span>
                </span>
                <span className="mt-1 line-clamp-2 text-mini leading-normal font-normal break-all">{entry.text}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
