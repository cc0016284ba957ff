import { isDropped, locateBlocks, segmentRanges } from './log';
import type { Segment, Suspect, TimedBlock } from './segments';

// Passages the engine found suspect (a loop, text over silence, ...), as the
// page names them, counts them and lets the user settle them. A dropped
// passage is listed in the segments but not in the text; keeping it puts it
// back, removing a shown one takes it out of the text and leaves it dropped.

const REASONS: Record<string, string> = {
  loop: 'Repeating phrase',
  repeated_text: 'Repeated text',
  stacked: 'Stacked segments',
  no_speech: 'No speech heard',
  low_confidence: 'Low confidence',
};

const ACTIONS: Record<string, string> = {
  redecoded: 'decoded again',
  dropped: 'dropped',
  kept: 'left as it was',
};

/** "Repeated text, dropped": the reason first, then what was done. */
export function suspectLabel(suspect: Suspect): string {
  const reason = REASONS[suspect.reason] ?? 'Suspect text';
  const action = ACTIONS[suspect.action];
  return action ? `${reason}, ${action}` : reason;
}

export interface SuspectCounts {
  /** Decoded again or dropped by the engine, or removed by the user. */
  repaired: number;
  /** Marked only. */
  marked: number;
}

export function suspectCounts(segments: readonly Segment[]): SuspectCounts {
  let repaired = 0;
  let marked = 0;
  for (const { suspect } of segments) {
    if (!suspect) continue;
    if (suspect.action === 'kept') marked++;
    else repaired++;
  }
  return { repaired, marked };
}

const passages = (n: number) => (n === 1 ? '1 passage' : `${n} passages`);

/** What the notice says; empty when nothing is marked. */
export function suspectNotice({ repaired, marked }: SuspectCounts): string {
  if (repaired === 0 && marked === 0) return '';
  const parts: string[] = [];
  if (repaired > 0) parts.push(`${passages(repaired)} repaired (loops decoded again or dropped)`);
  if (marked > 0) parts.push(`${passages(marked)} marked for review`);
  return `${parts.join(', ')}.`;
}

/** Where a dropped segment would go back: after the nearest segment before it that the text holds. */
export function restorePoint(block: TimedBlock, index: number): number {
  const ranges = segmentRanges(block);
  for (let i = index - 1; i >= 0; i--) {
    const r = ranges[i];
    if (r) return r.to;
  }
  return 0;
}

export interface Log {
  transcript: string;
  blocks: TimedBlock[];
}

function replaceBlock(log: Log, blockId: string, change: (block: TimedBlock, at: number) => { block: TimedBlock; transcript: string } | null): Log | null {
  const located = locateBlocks(log.transcript, log.blocks).find((l) => l.block.id === blockId);
  if (!located) return null;
  const changed = change(located.block, located.at);
  if (!changed) return null;
  return { transcript: changed.transcript, blocks: log.blocks.map((b) => (b === located.block ? changed.block : b)) };
}

function withSegment(block: TimedBlock, index: number, segment: Segment | null, text = block.text): TimedBlock {
  const segments = block.segments.flatMap((s, i) => (i !== index ? [s] : segment ? [segment] : []));
  return { ...block, text, segments };
}

function unmarked(segment: Segment): Segment {
  const rest = { ...segment };
  delete rest.suspect;
  return rest;
}

/** The user keeps a marked passage: one in the text loses its mark; a dropped
 *  one goes back into the text. Null when that transcription is no longer in the log unchanged. */
export function keepPassage(log: Log, blockId: string, index: number): Log | null {
  return replaceBlock(log, blockId, (block, at) => {
    const segment = block.segments[index];
    if (!segment?.suspect) return null;
    if (!isDropped(segment)) return { block: withSegment(block, index, unmarked(segment)), transcript: log.transcript };
    const point = restorePoint(block, index);
    const words = segment.text.trim();
    if (words === '') return { block: withSegment(block, index, unmarked(segment)), transcript: log.transcript };
    // Spaced from the text on either side, as the engine spaces its segments.
    const before = point > 0 && !/\s$/.test(block.text.slice(0, point)) ? ' ' : '';
    const after = point < block.text.length && !/^\s/.test(block.text.slice(point)) ? ' ' : '';
    const inserted = `${before}${words}${after}`;
    const text = block.text.slice(0, point) + inserted + block.text.slice(point);
    const transcript = log.transcript.slice(0, at + point) + inserted + log.transcript.slice(at + point);
    return { block: withSegment(block, index, unmarked(segment), text), transcript };
  });
}

/** The user removes a marked passage: one in the text leaves it and stays,
 *  dropped, to be kept after all; a dropped one is forgotten. */
export function removePassage(log: Log, blockId: string, index: number): Log | null {
  return replaceBlock(log, blockId, (block, at) => {
    const segment = block.segments[index];
    if (!segment?.suspect) return null;
    if (isDropped(segment)) return { block: withSegment(block, index, null), transcript: log.transcript };
    const range = segmentRanges(block)[index];
    if (!range) return null;
    // One space beside it goes too, so that no double space is left.
    let { from, to } = range;
    if (from > 0 && /\s/.test(block.text[from - 1])) from--;
    else if (to < block.text.length && /\s/.test(block.text[to])) to++;
    const text = block.text.slice(0, from) + block.text.slice(to);
    const transcript = log.transcript.slice(0, at + from) + log.transcript.slice(at + to);
    const dropped: Segment = { ...segment, suspect: { reason: segment.suspect.reason, action: 'dropped' } };
    return { block: withSegment(block, index, dropped, text), transcript };
  });
}
