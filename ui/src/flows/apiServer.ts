import type { FlowDeps } from './deps';

/** Runs the native side's server for other apps while the switch is on: at
 *  start when it was left on, and at every flip. Only the answer to the
 *  latest flip is shown, so a quick on-off-on never shows a stale address. */
export function keepApiServer(deps: FlowDeps): () => void {
  let asked: boolean | null = null;
  let latest = 0;
  const apply = () => {
    const { serveOtherApps } = deps.store.getState();
    // Off at start is how the native side starts: nothing to stop.
    if (serveOtherApps === asked || (asked === null && !serveOtherApps)) return;
    asked = serveOtherApps;
    const call = ++latest;
    deps.native.setApiServer(serveOtherApps).then(
      (status) => {
        if (call === latest) deps.store.dispatch({ type: 'apiServerAnswered', address: status.address, error: status.error });
      },
      (failure: unknown) => {
        if (call === latest) deps.store.dispatch({ type: 'apiServerAnswered', address: '', error: String(failure) });
      },
    );
  };
  apply();
  return deps.store.subscribe(apply);
}
