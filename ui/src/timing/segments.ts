// The timed pieces of a transcription, as the engine's reply gives them, and
// the record the page keeps of each transcription it put into the log, read
// back from the page's storage here (replies are read in core/replies.ts).
import type { CommandReplies } from '../core/commands.gen';

/** A timed piece of the engine's reply, as commands.h declares it
 *  (`TranscribedSegment`): times in seconds from the start of the audio, and
 *  its words only when the engine was asked for word timings. */
export type Segment = NonNullable<CommandReplies['transcribe_local_file']['segments']>[number];
export type Word = NonNullable<Segment['words']>[number];
export type Suspect = NonNullable<Segment['suspect']>;

/** One transcription's contribution to the log: the exact text it added and its segments. */
export interface TimedBlock {
  id: string;
  /** The file name an export suggests, without its extension. */
  baseName: string;
  language: string;
  text: string;
  segments: Segment[];
  /** The audio it was transcribed from, for playback: the file's path in the
   *  app (the native side plays only files the user opened). */
  source?: string;
}

// Any finite time is taken as it comes: the engine, like its reference, can
// give a segment a negative start; the writers show such a time as zero.
const isTime = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function readWord(v: unknown): Word | null {
  if (typeof v !== 'object' || v === null) return null;
  const w = v as Record<string, unknown>;
  if (typeof w.word !== 'string' || !isTime(w.start) || !isTime(w.end)) return null;
  const probability = typeof w.probability === 'number' && Number.isFinite(w.probability) ? w.probability : 0;
  return { word: w.word, start: w.start, end: w.end, probability };
}

function readSuspect(v: unknown): Suspect | null {
  if (typeof v !== 'object' || v === null) return null;
  const m = v as Record<string, unknown>;
  return typeof m.reason === 'string' && typeof m.action === 'string' ? { reason: m.reason, action: m.action } : null;
}

function readSegment(v: unknown): Segment | null {
  if (typeof v !== 'object' || v === null) return null;
  const s = v as Record<string, unknown>;
  if (typeof s.text !== 'string' || !isTime(s.start) || !isTime(s.end)) return null;
  const segment: Segment = { start: s.start, end: s.end, text: s.text };
  if (Array.isArray(s.words)) {
    segment.words = s.words.map(readWord).filter((w): w is Word => w !== null);
  }
  const suspect = readSuspect(s.suspect);
  if (suspect) segment.suspect = suspect;
  return segment;
}

/** The well-formed segments of a stored record's `segments`;
 *  anything else in the list is left out, and a missing list gives none. */
export function readSegments(value: unknown): Segment[] {
  if (!Array.isArray(value)) return [];
  return value.map(readSegment).filter((s): s is Segment => s !== null);
}

function readBlock(v: unknown): TimedBlock | null {
  if (typeof v !== 'object' || v === null) return null;
  const b = v as Record<string, unknown>;
  if (typeof b.id !== 'string' || typeof b.text !== 'string' || typeof b.baseName !== 'string') return null;
  const language = typeof b.language === 'string' ? b.language : '';
  const block: TimedBlock = { id: b.id, baseName: b.baseName, language, text: b.text, segments: readSegments(b.segments) };
  if (typeof b.source === 'string' && b.source !== '') block.source = b.source;
  return block;
}

export function readBlocks(value: unknown): TimedBlock[] {
  if (!Array.isArray(value)) return [];
  return value.map(readBlock).filter((b): b is TimedBlock => b !== null);
}
