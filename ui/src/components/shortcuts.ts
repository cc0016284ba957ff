import { useEffect } from 'react';
import { askConfirm } from '../flows/confirm';
import type { FlowDeps } from '../flows/deps';
import { copyTranscript } from '../flows/editor';
import { cancelJob } from '../flows/progress';
import { toggleRecording } from '../flows/transcription';
import { matchShortcuts, type ShortcutCommand } from '../keyboard/shortcuts';
import { stepRate } from '../player/follow';
import { SKIP_SECONDS } from '../player/player';
import { playableBlocks, toggleLoop, togglePlayback } from '../player/review';
import { topDialog } from '../state/rules';
import { usePage } from './page';
import { openAudio } from './Toolbar';

/** Where Escape belongs to what is being typed. */
function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && !['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'file'].includes(target.type);
}

/** An Escape meant for the text must not throw away a long job unasked. */
async function askThenCancel(deps: FlowDeps): Promise<void> {
  const yes = await askConfirm(
    deps,
    'Stop the transcription?',
    'Escape was pressed while typing. Stop the running transcription? The text transcribed so far is kept.',
    'Stop transcription',
  );
  if (yes) await cancelJob(deps);
}

/** The page-wide keys. Each command says whether it found something to do;
 *  a key that did nothing keeps its usual meaning. */
export function useShortcuts(): void {
  const { store, deps, fileQueue, inNativeApp, player } = usePage();
  useEffect(() => {
    const run: Record<ShortcutCommand, (e: KeyboardEvent) => boolean> = {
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
      cancelJob: (e) => {
        if (store.getState().job.calls === 0) return false;
        void (isTextEntry(e.target) ? askThenCancel(deps) : cancelJob(deps));
        return true;
      },
      openGuide: () => {
        store.dispatch({ type: 'guideOpened' });
        return true;
      },
      playPause: () => {
        if (playableBlocks(store.getState()).length === 0) return false;
        void togglePlayback(player, store.getState());
        return true;
      },
      skipBack: () => whenLoaded(() => player.skip(-SKIP_SECONDS)),
      skipForward: () => whenLoaded(() => player.skip(SKIP_SECONDS)),
      slower: () => whenLoaded(() => player.setRate(stepRate(player.getSnapshot().rate, -1))),
      faster: () => whenLoaded(() => player.setRate(stepRate(player.getSnapshot().rate, 1))),
      announcePosition: () => whenLoaded(() => player.announce()),
      loopSegment: () => toggleLoop(player, store.getState()),
    };
    const whenLoaded = (act: () => void) => {
      if (player.getSnapshot().status !== 'ready') return false;
      act();
      return true;
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.repeat) return;
      for (const command of matchShortcuts(e, topDialog(store.getState()) !== null)) {
        if (run[command](e)) {
          e.preventDefault();
          return;
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store, deps, fileQueue, inNativeApp, player]);
}
