import { useEffect } from 'react';
import { copyTranscript } from '../flows/editor';
import { cancelJob } from '../flows/progress';
import { toggleRecording } from '../flows/transcription';
import { matchShortcuts, type ShortcutCommand } from '../keyboard/shortcuts';
import { topDialog } from '../state/rules';
import { usePage } from './page';
import { openAudio } from './Toolbar';

/** The page-wide keys. Each command says whether it found something to do;
 *  a key that did nothing keeps its usual meaning. */
export function useShortcuts(): void {
  const { store, deps, fileQueue, inNativeApp } = usePage();
  useEffect(() => {
    const run: Record<ShortcutCommand, () => boolean> = {
      openAudio: () => {
        openAudio({ deps, fileQueue, inNativeApp });
        return true;
      },
      toggleRecording: () => {
        void toggleRecording(deps);
        return true;
      },
      copyAll: () => {
        void copyTranscript(deps);
        return true;
      },
      exportText: () => {
        store.dispatch({ type: 'exportOpened' });
        return true;
      },
      dismiss: () => {
        const s = store.getState();
        if (topDialog(s) === null && s.openPopover === null) return false;
        store.dispatch({ type: 'dismissed' });
        return true;
      },
      cancelJob: () => {
        if (store.getState().job.calls === 0) return false;
        void cancelJob(deps);
        return true;
      },
      openGuide: () => {
        store.dispatch({ type: 'guideOpened' });
        return true;
      },
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.repeat) return;
      for (const command of matchShortcuts(e, topDialog(store.getState()) !== null)) {
        if (run[command]()) {
          e.preventDefault();
          return;
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store, deps, fileQueue, inNativeApp]);
}
