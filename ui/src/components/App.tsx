import { useEffect, useState } from 'react';
import { isNativeBridgePresent } from '../core/native';
import { startUp } from '../flows/startup';
import { storedValues, type PrefStore } from '../state/preferences';
import { DeviceSection } from './DeviceSection';
import { EditorCard } from './EditorCard';
import { Footer } from './Footer';
import { Header } from './Header';
import { HistorySection } from './HistorySection';
import { MessageDialog } from './MessageDialog';
import { ModelsManagerDialog } from './ModelsManagerDialog';
import { PageContext, usePage, type PageServices } from './page';
import { SettingsSection } from './SettingsSection';
import { SupportDialog } from './SupportDialog';
import { Toast } from './Toast';
import { Toolbar } from './Toolbar';

export const TOAST_MS = 3000;
export const CLOCK_MS = 1000;

function usePersisted(prefs: PrefStore, key: string, value: string) {
  useEffect(() => prefs.set(key, value), [prefs, key, value]);
}

/** The page's links to the outside: storage, the document root, timers and
 *  the native calls that no user action starts. */
function useOutsideSystems() {
  const { state, dispatch, deps, prefs } = usePage();

  useEffect(() => {
    void startUp(deps, isNativeBridgePresent());
  }, [deps]);

  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle('dark', state.darkTheme);
    // The document starts dark by an inline style until the theme is known.
    root.removeAttribute('style');
  }, [state.darkTheme]);

  // Written at start-up too, so that after the first run all five keys exist.
  // The list has a fixed length, so the hooks are always called in one order.
  for (const [key, value] of storedValues(state)) usePersisted(prefs, key, value);

  const toastId = state.toast?.id;
  useEffect(() => {
    if (toastId === undefined) return;
    const timer = setTimeout(() => dispatch({ type: 'toastExpired', id: toastId }), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toastId, dispatch]);

  useEffect(() => {
    if (!state.isRecording) return;
    const timer = setInterval(() => dispatch({ type: 'clockTicked' }), CLOCK_MS);
    return () => clearInterval(timer);
  }, [state.isRecording, dispatch]);

  useEffect(() => {
    if (state.stopSpeakRequests === 0) return;
    deps.native.stopSpeak().catch(() => undefined);
  }, [state.stopSpeakRequests, deps]);
}

function Page() {
  useOutsideSystems();
  return (
    <div className="flex h-full w-full flex-col overflow-hidden bg-white text-slate-900 transition-colors dark:bg-slate-950 dark:text-slate-100">
      <Header />
      <Toolbar />
      <main className="flex min-h-0 flex-1">
        <div className="flex min-w-0 flex-1 flex-col p-6">
          <EditorCard />
        </div>
        <aside className="flex w-72.5 shrink-0 flex-col gap-6 overflow-y-auto border-l border-slate-200 bg-white p-6 dark:border-slate-900 dark:bg-slate-950">
          <DeviceSection />
          <hr className="border-slate-200 dark:border-slate-900" />
          <SettingsSection />
          <hr className="border-slate-200 dark:border-slate-900" />
          <HistorySection />
        </aside>
      </main>
      <Footer />
      <ModelsManagerDialog />
      <SupportDialog />
      <MessageDialog />
      <Toast />
    </div>
  );
}

export function App({ services }: { services: PageServices }) {
  const [value] = useState(services);
  return (
    <PageContext.Provider value={value}>
      <Page />
    </PageContext.Provider>
  );
}
