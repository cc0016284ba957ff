import { timeOfDay } from '../state/labels';
import type { Action } from '../state/reducer';
import { chooseReadText, holdsContent, newHistoryId } from '../state/rules';
import type { NativeEvents } from '../core/commands.gen';
import type { FlowDeps } from './deps';
import { failureText, setStatus, showToast } from './notify';

/** The actions that replace the editor's text. */
export type TextChange = Extract<Action, { type: 'transcriptTyped' | 'textArrived' | 'historyRestored' | 'transcriptCleared' }>;

/** A change of the text ends a reading: the reducer turns speaking off, and the
 *  reading is stopped on the native side here, with no answer awaited. */
export function changeText(deps: FlowDeps, change: TextChange): void {
  const wasSpeaking = deps.store.getState().activity.speaking;
  deps.store.dispatch(change);
  if (wasSpeaking && !deps.store.getState().activity.speaking) {
    deps.native.stopSpeak().catch(() => undefined);
  }
}

export function typeText(deps: FlowDeps, text: string): void {
  changeText(deps, { type: 'transcriptTyped', text });
}

/** `id` names the history entry, whose timed records come back with the text. */
export function restoreDeleted(deps: FlowDeps, text: string, id?: string): void {
  changeText(deps, { type: 'historyRestored', text, id });
}

export async function copyTranscript(deps: FlowDeps): Promise<void> {
  const { transcript } = deps.store.getState();
  if (!holdsContent(transcript)) {
    showToast(deps, 'Nothing to copy!', 'error');
    return;
  }
  try {
    await deps.clipboard.writeText(transcript);
    showToast(deps, 'Copied successfully!');
    setStatus(deps, 'Copied transcription text to clipboard.', 'success');
  } catch (failure) {
    showToast(deps, 'Failed to copy', 'error');
    setStatus(deps, `Failed to copy: ${failureText(failure)}`, 'error');
  }
}

export function clearTranscript(deps: FlowDeps, now: Date = new Date(), random: () => number = Math.random): void {
  const { transcript } = deps.store.getState();
  changeText(deps, {
    type: 'transcriptCleared',
    entry: { id: newHistoryId(random), text: transcript, timestamp: timeOfDay(now) },
  });
}

export type Selection = { start: number; end: number } | null;

export async function toggleReadAloud(deps: FlowDeps, selection: Selection): Promise<void> {
  const s = deps.store.getState();
  if (!holdsContent(s.transcript)) {
    showToast(deps, 'Nothing to read!', 'error');
    return;
  }
  if (s.activity.speaking) {
    try {
      await deps.native.stopSpeak();
    } catch (failure) {
      setStatus(deps, `Failed to stop speech: ${failureText(failure)}`, 'error');
      return;
    }
    deps.store.dispatch({ type: 'speakingEnded' });
    setStatus(deps, 'Speech stopped.', 'info');
    showToast(deps, 'Speech stopped');
    return;
  }
  const chosen = chooseReadText(s.transcript, selection);
  showToast(deps, chosen.toast);
  if (chosen.text.trim() === '') {
    showToast(deps, 'No text to read at cursor!', 'error');
    return;
  }
  deps.store.dispatch({ type: 'speakingStarted' });
  setStatus(deps, 'Reading text aloud natively...', 'success');
  try {
    await deps.native.speakText(chosen.text, s.language, s.ttsGender, s.ttsRate);
  } catch (failure) {
    deps.store.dispatch({ type: 'speakingEnded' });
    setStatus(deps, `Speech error: ${failureText(failure)}`, 'error');
    showToast(deps, 'Speech failed', 'error');
  }
}

/** The synthesizer has ended, by itself or stopped. A reading the page already
 *  ended (Stop Speaking, a change of the text) is not reported again. */
export function speechEnded(deps: FlowDeps, detail: NativeEvents['speech-ended']): void {
  if (!deps.store.getState().activity.speaking) return;
  deps.store.dispatch({ type: 'speakingEnded' });
  if (detail.ok === true) {
    setStatus(deps, 'Finished reading aloud.', 'info');
    return;
  }
  const message = typeof detail.message === 'string' && detail.message.trim() !== '' ? detail.message : 'the synthesizer failed';
  setStatus(deps, `Speech error: ${message}`, 'error');
  showToast(deps, 'Speech failed', 'error');
}
