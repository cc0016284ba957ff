import { HISTORY_CAP, clampRate } from './rules';
import type { HistoryEntry } from './types';

// The stored forms of values: what local storage holds is read here, and
// anything malformed falls back to the initial value instead of breaking the page.

/** The stored form: the shortest decimal text, so 1 is "1" and 1.5 is "1.5". */
export function rateStoredText(rate: number): string {
  return String(rate);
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
