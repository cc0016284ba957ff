import { toggleLiveMode } from '../flows/live';
import { liveBehindNotice } from '../state/labels';
import { usePage } from './page';

/** Beside Record: whether the next recording is transcribed while it is made. */
export function LiveSwitch() {
  const { state, deps, prefs } = usePage();
  const on = state.liveMode;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      data-testid="live-switch"
      title="Show text while you speak"
      onClick={() => toggleLiveMode(deps, prefs)}
      className={`flex items-center gap-1.5 rounded-xl px-2.5 py-2 text-xs font-bold transition-colors ${
        on
          ? 'bg-emerald-700 text-white hover:bg-emerald-800'
          : 'bg-slate-200 text-slate-600 hover:bg-slate-300 dark:bg-slate-800 dark:text-slate-300 dark:hover:bg-slate-700'
      }`}
    >
      <span className={`h-2 w-2 rounded-full ${on ? 'bg-white' : 'bg-slate-400'}`} />
      Live
    </button>
  );
}

/** Above the log while a live recording runs: the committed text as it will
 *  land, the tail lighter since it may still change. */
export function LiveTextPanel() {
  const { state } = usePage();
  const live = state.live;
  return (
    <div role="status" aria-live="polite">
      {live && (
        <div data-testid="live-text" className="border-b border-slate-200 px-5 py-3 text-sm leading-relaxed dark:border-slate-900" style={{ fontSize: `${state.fontSize}px` }}>
          <span data-testid="live-committed" className="text-slate-900 dark:text-slate-100">{live.committed}</span>
          <span data-testid="live-tail" className="text-slate-400 italic dark:text-slate-500">{live.tail}</span>
          {live.behind && (
            <p data-testid="live-behind" className="mt-1 text-xs font-semibold text-amber-700 dark:text-amber-400">
              {liveBehindNotice(state.modelName)}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
