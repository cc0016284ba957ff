import { Switch } from './controls';
import { usePage } from './page';

const rowClass = 'flex items-center justify-between gap-2 border-b border-slate-100 py-1.5 text-xs font-semibold dark:border-slate-900';

/** The switch for the API server other apps on this computer use, and the
 *  address they reach it at (or why it is not running). */
export function ServeRows() {
  const { inNativeApp, state, dispatch } = usePage();
  if (!inNativeApp) return null;
  const server = state.apiServer;
  return (
    <>
      <div className={rowClass}>
        <span>Serve other apps on this computer</span>
        <Switch label="Serve other apps on this computer" on={state.serveOtherApps}
          onToggle={() => dispatch({ type: 'serveOtherAppsToggled' })} />
      </div>
      {state.serveOtherApps && server && (
        <div className={`${rowClass} flex-wrap`}>
          {server.error !== '' ? (
            <span role="alert" className="w-full text-rose-600 dark:text-rose-400">{server.error}</span>
          ) : (
            <>
              <span>OpenAI-compatible address</span>
              <code data-testid="api-server-address" className="select-all font-bold text-slate-500 dark:text-slate-400">
                {`${server.address}/v1`}
              </code>
            </>
          )}
        </div>
      )}
    </>
  );
}
