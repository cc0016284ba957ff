import type { Began, Device, HistoryEntry, LanguageId } from './types';

export const READY_MESSAGE =
  'Ready. Select an audio file or click "Start Recording" to transcribe speech.';
export const HISTORY_CAP = 10;
export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 24;
export const RATE_MIN = 0.5;
export const RATE_MAX = 2.0;

/** The ready rule: empty, or anything beginning "Ready.", counts as no content. */
export function holdsContent(transcript: string): boolean {
  return transcript !== '' && !transcript.startsWith('Ready.');
}

/** The append rule, judged on what stood when the operation began but applied
 *  to the text as it is now, so anything typed meanwhile stays above. */
export function appendOrReplace(current: string, began: Began, text: string): string {
  if (began.appendMode && holdsContent(began.transcript)) return `${current}\n${text}`;
  return text;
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

export function formatElapsed(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

/** The reading speed as the popover shows it, e.g. "1.0X". */
export function rateLabel(rate: number): string {
  return `${rate.toFixed(1)}X`;
}

/** The stored form: the shortest decimal text, so 1 is "1" and 1.5 is "1.5". */
export function rateStoredText(rate: number): string {
  return String(rate);
}

/** A slider value or a stored text, kept on the 0.1 grid between the ends. */
export function clampRate(rate: number): number {
  const stepped = Math.round(rate * 10) / 10;
  return Math.min(RATE_MAX, Math.max(RATE_MIN, stepped));
}

export function parseStoredRate(stored: string | null): number {
  if (stored === null || stored.trim() === '') return 1.0;
  const n = Number(stored);
  return Number.isFinite(n) ? clampRate(n) : 1.0;
}

export function themeFromStored(stored: string | null, systemPrefersDark: boolean): boolean {
  if (stored === null) return systemPrefersDark;
  return stored === 'true';
}

function isHistoryEntry(v: unknown): v is HistoryEntry {
  if (typeof v !== 'object' || v === null) return false;
  const e = v as Record<string, unknown>;
  return typeof e.id === 'string' && typeof e.text === 'string' && typeof e.timestamp === 'string';
}

/** Anything but a JSON array of well-formed entries starts an empty history. */
export function parseStoredHistory(stored: string | null): HistoryEntry[] {
  if (stored === null || stored === '') return [];
  try {
    const value: unknown = JSON.parse(stored);
    if (!Array.isArray(value) || !value.every(isHistoryEntry)) return [];
    return value.slice(0, HISTORY_CAP).map((e) => ({ id: e.id, text: e.text, timestamp: e.timestamp }));
  } catch {
    return [];
  }
}

export function stepFontSize(size: number, delta: number): number {
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, size + delta));
}

export function languageLabel(language: LanguageId | string): string {
  if (language === 'auto') return 'Auto Detect';
  if (language === 'en') return 'English';
  if (language === 'hi') return 'Hindi';
  return 'Marathi';
}

export function taskLabel(task: string): string {
  return task === 'transcribe' ? 'Transcribe' : 'Translate';
}

export function deviceLabel(selected: string, devices: readonly Device[]): string {
  if (selected === 'default') return 'Default Input Device';
  return devices.find((d) => String(d.index) === selected)?.name ?? 'Default Input Device';
}

/** Which part of the editor a reading starts from, in UTF-16 positions. */
export function chooseReadText(
  transcript: string,
  selection: { start: number; end: number } | null,
): { text: string; toast: string } {
  if (selection && selection.start !== selection.end) {
    return { text: transcript.slice(selection.start, selection.end), toast: 'Reading selected text...' };
  }
  if (selection && selection.start > 0) {
    return { text: transcript.slice(selection.start), toast: 'Reading text from cursor...' };
  }
  return { text: transcript, toast: 'Reading full text...' };
}

export function newHistoryId(random: () => number = Math.random): string {
  return random().toString(36).slice(2, 9);
}

export function timeOfDay(date: Date): string {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}
