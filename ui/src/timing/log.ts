import type { Segment, Suspect, TimedBlock, Word } from './segments';

// A transcription's timings belong to the exact text it added to the log.
// While that text stands unchanged the timings hold; text the user has edited
// is untimed, and is timed again if the edit is undone.

export interface LocatedBlock {
  block: TimedBlock;
  /** Where its text begins in the log, in UTF-16 positions. */
  at: number;
}

/** The blocks whose text is found in the log, in order, each after the one before. */
export function locateBlocks(transcript: string, blocks: readonly TimedBlock[]): LocatedBlock[] {
  const found: LocatedBlock[] = [];
  let from = 0;
  for (const block of blocks) {
    if (block.text === '') continue;
    const at = transcript.indexOf(block.text, from);
    if (at < 0) continue;
    found.push({ block, at });
    from = at + block.text.length;
  }
  return found;
}

export const isDropped = (segment: Segment): boolean => segment.suspect?.action === 'dropped';

export interface TextRange {
  from: number;
  to: number;
}

/** Where each segment's text stands in its transcription's text, in order:
 *  undefined for a dropped or empty segment, and for one whose words the text
 *  does not hold as they are. */
export function segmentRanges(block: TimedBlock): Array<TextRange | undefined> {
  let from = 0;
  return block.segments.map((segment) => {
    const text = segment.text.trim();
    if (text === '' || isDropped(segment)) return undefined;
    const found = block.text.indexOf(text, from);
    if (found < 0) return undefined;
    from = found + text.length;
    return { from: found, to: found + text.length };
  });
}

/** A line of the timed view, with the part of the log it stands for. The
 *  first line of each transcription names its source (`group`): the log runs
 *  several files together. */
export type LogLine =
  | {
    kind: 'timed'; start: number; end: number; text: string; from: number; to: number; group?: string;
    /** The transcription and the index of its segment the line shows. */
    block: string; segment: number; words?: Word[];
    /** The engine's mark: a dropped passage is not in the text. */
    suspect?: Suspect;
  }
  | { kind: 'plain'; text: string; from: number; to: number; group?: string };

function plainLines(transcript: string, from: number, to: number): LogLine[] {
  const lines: LogLine[] = [];
  let at = from;
  for (const line of transcript.slice(from, to).split('\n')) {
    if (line.trim() !== '') lines.push({ kind: 'plain', text: line, from: at, to: at + line.length });
    at += line.length + 1;
  }
  return lines;
}

function segmentLines({ block, at }: LocatedBlock): LogLine[] {
  const lines: LogLine[] = [];
  const ranges = segmentRanges(block);
  let end = 0;
  block.segments.forEach((segment, index) => {
    const text = segment.text.trim();
    if (text === '') return;
    const found = ranges[index];
    // A dropped passage stands where it would go back; a segment whose words
    // the reply's text does not hold as they are selects the whole transcription.
    const range = isDropped(segment)
      ? { from: at + end, to: at + end }
      : found ? { from: at + found.from, to: at + found.to } : { from: at, to: at + block.text.length };
    if (found) end = found.to;
    const mark = segment.suspect ? { suspect: segment.suspect } : {};
    lines.push({
      kind: 'timed', start: segment.start, end: segment.end, text, ...range,
      block: block.id, segment: index, words: segment.words, ...mark,
    });
  });
  const shown = lines.length > 0 ? lines : plainLines(block.text, 0, block.text.length).map((l) => ({ ...l, from: l.from + at, to: l.to + at }));
  if (shown.length > 0) shown[0] = { ...shown[0], group: block.baseName };
  return shown;
}

/** The log as the timed view shows it: timed lines for unchanged transcriptions,
 *  plain lines for everything else, blank lines left out. */
export function logLines(transcript: string, blocks: readonly TimedBlock[]): LogLine[] {
  const lines: LogLine[] = [];
  let from = 0;
  for (const located of locateBlocks(transcript, blocks)) {
    lines.push(...plainLines(transcript, from, located.at), ...segmentLines(located));
    from = located.at + located.block.text.length;
  }
  lines.push(...plainLines(transcript, from, transcript.length));
  return lines;
}
