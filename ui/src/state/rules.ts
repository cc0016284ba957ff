import type { Began, Dialog, DialogId, HistoryEntry, PageState } from './types';

export const READY_MESSAGE =
  'Ready. Select an audio file or click "Start Recording" to transcribe speech.';
export const HISTORY_CAP = 10;
export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 24;
export const RATE_MIN = 0.5;
export const RATE_MAX = 2.0;
/** The recorder's floor for digital silence, and the level a heard voice stays above. */
export const LEVEL_FLOOR_DB = -120;
export const QUIET_DB = -60;
export const QUIET_MS = 3000;

/** The ready rule: empty, or anything beginning "Ready.", counts as no content. */
export function holdsContent(transcript: string): boolean {
  return transcript !== '' && !transcript.startsWith('Ready.');
}

/** The append rule, judged on what stood when the operation began but applied
 *  to the text as it is now, so anything typed meanwhile stays above. */
export function appendOrReplace(current: string, began: Began, text: string): string {
  if (appends(began)) return `${current}\n${text}`;
  return text;
}

export function appends(began: Began): boolean {
  return began.appendMode && holdsContent(began.transcript);
}

/** The rule Clear uses: what is neither blank nor the ready message is worth keeping. */
export function worthKeeping(transcript: string): boolean {
  return holdsContent(transcript) && transcript.trim() !== '';
}

/** The duplicate rule and the cap: the list and whether the text was already kept. */
export function addToHistory(
  history: readonly HistoryEntry[],
  entry: HistoryEntry,
): { history: HistoryEntry[]; duplicate: boolean } {
  const key = entry.text.trim();
  if (history.some((h) => h.text.trim() === key)) return { history: [...history], duplicate: true };
  return { history: [entry, ...history].slice(0, HISTORY_CAP), duplicate: false };
}

export function newHistoryId(random: () => number = Math.random): string {
  return random().toString(36).slice(2, 9);
}

/** A slider value or a stored text, kept on the 0.1 grid between the ends. */
export function clampRate(rate: number): number {
  const stepped = Math.round(rate * 10) / 10;
  return Math.min(RATE_MAX, Math.max(RATE_MIN, stepped));
}

export function stepFontSize(size: number, delta: number): number {
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, size + delta));
}

/** Which part of the editor a reading starts from, in UTF-16 positions. */
export function chooseReadText(
  transcript: string,
  selection: { start: number; end: number } | null,
): { text: string; toast: string } {
  if (selection && selection.start !== selection.end) {
    return { text: transcript.slice(selection.start, selection.end), toast: 'Reading selected text...' };
  }
  // A caret with nothing but blanks after it (where a transcription leaves it)
  // means the whole text, not nothing.
  if (selection && selection.start > 0 && transcript.slice(selection.start).trim() !== '') {
    return { text: transcript.slice(selection.start), toast: 'Reading text from cursor...' };
  }
  return { text: transcript, toast: 'Reading full text...' };
}

/** The dialogs stack in one order, whatever opened first: a message above a
 *  question above export above support above the models manager. */
const DIALOG_LAYERS: readonly DialogId[] = ['models', 'support', 'export', 'confirm', 'message'];

/** The dialogs with `dialog` open in its layer, in place of one of its kind. */
export function withDialog(dialogs: Dialog[], dialog: Dialog): Dialog[] {
  return [...dialogs.filter((d) => d.id !== dialog.id), dialog].sort(
    (a, b) => DIALOG_LAYERS.indexOf(a.id) - DIALOG_LAYERS.indexOf(b.id),
  );
}

/** The dialogs without the one of kind `id`; the same list when it is not open. */
export function withoutDialog(dialogs: Dialog[], id: DialogId): Dialog[] {
  const rest = dialogs.filter((d) => d.id !== id);
  return rest.length === dialogs.length ? dialogs : rest;
}

/** The open dialog of kind `id`, with what it shows. */
export function openDialog<I extends DialogId>(state: PageState, id: I): Extract<Dialog, { id: I }> | undefined {
  return state.dialogs.find((d): d is Extract<Dialog, { id: I }> => d.id === id);
}

/** The open dialog highest up, which takes the keyboard. */
export function topDialog(state: PageState): DialogId | null {
  return state.dialogs.at(-1)?.id ?? null;
}
