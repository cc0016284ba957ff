import { isExportFormat, type ExportFormat } from '../timing/formats';
import { readBlocks, type TimedBlock } from '../timing/segments';
import type { HistoryEntry } from './types';

// The stored forms of the timed records and the export preferences; as with
// the other stored values, anything malformed falls back to the initial value.

function parseJson(stored: string | null): unknown {
  if (stored === null || stored === '') return undefined;
  try {
    return JSON.parse(stored);
  } catch {
    return undefined;
  }
}

export function parseStoredBlocks(stored: string | null): TimedBlock[] {
  return readBlocks(parseJson(stored));
}

/** Only the records of entries the history still holds come back. */
export function parseStoredBlockMap(stored: string | null, history: readonly HistoryEntry[]): Record<string, TimedBlock[]> {
  const value = parseJson(stored);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  const map: Record<string, TimedBlock[]> = {};
  for (const { id } of history) {
    const blocks = readBlocks((value as Record<string, unknown>)[id]);
    if (blocks.length > 0) map[id] = blocks;
  }
  return map;
}

export function parseStoredFormat(stored: string | null): ExportFormat {
  return isExportFormat(stored) ? stored : 'srt';
}
