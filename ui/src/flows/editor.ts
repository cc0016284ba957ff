import { chooseReadText, holdsContent, newHistoryId, timeOfDay } from '../state/rules';
import { failureText, setStatus, showToast, type FlowDeps } from './deps';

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
  deps.store.dispatch({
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
  if (s.isSpeaking) {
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
