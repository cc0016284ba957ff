import { useEffect, useState } from 'react';
import { keepApiServer } from '../flows/apiServer';
import { keepDictationSettings } from '../flows/dictation';
import { keepSpellingSettings } from '../flows/spelling';
import { listenToNative } from '../flows/listen';
import { receiveOpenedFiles } from '../flows/openFiles';
import { startUp } from '../flows/startup';
import { keepStored } from '../state/preferences';
import { topDialog } from '../state/rules';
import { ConfirmDialog } from './ConfirmDialog';
import { DeviceSection } from './DeviceSection';
import { EditorCard } from './EditorCard';
import { ExportDialog } from './ExportDialog';
import { FileQueueList } from './FileQueueList';
import { Footer } from './Footer';
import { Header } from './Header';
import { HistorySection } from './HistorySection';
import { MessageDialog } from './MessageDialog';
import { ModelsManagerDialog } from './ModelsManagerDialog';
import { PageContext, usePage, type PageServices } from './page';
import { PlayerBar } from './PlayerBar';
import { NoSoundHint } from './RecordButtons';
import { SettingsSection } from './SettingsSection';
import { useShortcuts } from './shortcuts';
import { SupportDialog } from './SupportDialog';
import { Toast } from './Toast';
import { Toolbar } from './Toolbar';

export const TOAST_MS = 3000;
export const CLOCK_MS = 1000;

/** The page's links to the outside: storage, the document root, timers and
 *  the native calls that no user action starts. */
function useOutsideSystems() {
  const { state, dispatch, deps, prefs, store, inNativeApp, fileQueue } = usePage();

  useEffect(() => {
    void startUp(deps, inNativeApp);
  }, [deps, inNativeApp]);

  useEffect(() => listenToNative(deps), [deps]);

  useEffect(() => (inNativeApp ? keepDictationSettings(deps) : undefined), [deps, inNativeApp]);
  useEffect(() => (inNativeApp ? keepSpellingSettings(deps) : undefined), [deps, inNativeApp]);

  useEffect(() => (inNativeApp ? keepApiServer(deps) : undefined), [deps, inNativeApp]);

  useEffect(() => receiveOpenedFiles(deps, fileQueue), [deps, fileQueue]);

  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle('dark', state.darkTheme);
    // The document starts dark by an inline style until the theme is known.
    root.removeAttribute('style');
  }, [state.darkTheme]);

  useEffect(() => keepStored(store, prefs), [store, prefs]);

  const toastId = state.toast?.id;
  useEffect(() => {
    if (toastId === undefined) return;
    const timer = setTimeout(() => dispatch({ type: 'toastExpired', id: toastId }), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toastId, dispatch]);

  const recording = state.activity.recording !== null;
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(() => dispatch({ type: 'clockTicked' }), CLOCK_MS);
    return () => clearInterval(timer);
  }, [recording, dispatch]);
}

function Page() {
  useOutsideSystems();
  useShortcuts();
  const { state } = usePage();
  return (
    <div className="flex h-full w-full flex-col overflow-hidden bg-white text-slate-900 transition-colors dark:bg-slate-950 dark:text-slate-100">
      {/* Behind an open dialog nothing takes focus or clicks; the status line stays live. */}
      <div inert={topDialog(state) !== null} className="flex min-h-0 flex-1 flex-col">
        <Header />
        <Toolbar />
        <FileQueueList />
        <NoSoundHint />
        <MainArea />
      </div>
      <Footer />
      <ModelsManagerDialog />
      <SupportDialog />
      <ExportDialog />
      <ConfirmDialog />
      <MessageDialog />
      <Toast />
    </div>
  );
}

function MainArea() {
  return (
    <main className="flex min-h-0 flex-1">
      <div className="flex min-w-0 flex-1 flex-col p-6">
        <EditorCard />
        <PlayerBar />
      </div>
      <aside className="flex w-72.5 shrink-0 flex-col gap-6 overflow-y-auto border-l border-slate-200 bg-white p-6 dark:border-slate-900 dark:bg-slate-950">
        <DeviceSection />
        <hr className="border-slate-200 dark:border-slate-900" />
        <SettingsSection />
        <hr className="border-slate-200 dark:border-slate-900" />
        <HistorySection />
      </aside>
    </main>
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
