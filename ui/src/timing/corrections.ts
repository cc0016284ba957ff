import type { LocatedBlock } from './log';
import { locateBlocks } from './log';
import type { Segment, TimedBlock, Word } from './segments';

// A segment's text corrected in the timed view keeps the segment's times.
// The words left as they were keep their own timings; the changed span gets
// the time its old words took (or the gap they left), shared out by length.

const wordsOf = (text: string) => text.split(/\s+/).filter((w) => w !== '');
const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();
const ms = (t: number) => Math.round(t * 1000) / 1000;

/** `words` retimed for the segment's new text, spread over [start, end]. */
export function respreadWords(words: readonly Word[], text: string, start: number, end: number): Word[] {
  const next = wordsOf(text);
  let head = 0;
  while (head < words.length && head < next.length && same(words[head].word, next[head])) head++;
  let tail = 0;
  while (
    tail < words.length - head && tail < next.length - head &&
    same(words[words.length - 1 - tail].word, next[next.length - 1 - tail])
  ) tail++;
  const kept = (w: Word, word: string): Word => ({ ...w, word: ` ${word}` });
  const before = words.slice(0, head).map((w, i) => kept(w, next[i]));
  const after = words.slice(words.length - tail).map((w, i) => kept(w, next[next.length - tail + i]));
  const changed = next.slice(head, next.length - tail);
  const from = head > 0 ? words[head - 1].end : start;
  const to = tail > 0 ? words[words.length - tail].start : end;
  const span = Math.max(0, to - from);
  const letters = changed.reduce((n, w) => n + w.length, 0);
  let at = from;
  const middle = changed.map((word): Word => {
    const share = letters > 0 ? (span * word.length) / letters : 0;
    const w = { word: ` ${word}`, start: ms(at), end: ms(at + share), probability: 1 };
    at += share;
    return w;
  });
  return [...before, ...middle, ...after];
}

/** Where a segment's text stands in the log, as the timed view finds it. */
function segmentRange(located: LocatedBlock, index: number): { from: number; to: number } | null {
  let from = 0;
  for (let i = 0; i < located.block.segments.length; i++) {
    const text = located.block.segments[i].text.trim();
    if (text === '') continue;
    const found = located.block.text.indexOf(text, from);
    if (found < 0) return null;
    if (i === index) return { from: found, to: found + text.length };
    from = found + text.length;
  }
  return null;
}

export interface Corrected {
  transcript: string;
  blocks: TimedBlock[];
  /** The segment as it was, for undo. */
  previous: Segment;
}

/** The log and its records with segment `index` of block `id` reading `text`;
 *  null when the segment is not in the log as it stands, or `text` is empty. */
export function correctSegment(
  transcript: string, blocks: readonly TimedBlock[], id: string, index: number, text: string,
): Corrected | null {
  const clean = text.replace(/\s+/g, ' ').trim();
  if (clean === '') return null;
  const located = locateBlocks(transcript, blocks).find((l) => l.block.id === id);
  if (!located) return null;
  const range = segmentRange(located, index);
  if (!range) return null;
  const { block } = located;
  const previous = block.segments[index];
  const lead = /^\s*/.exec(previous.text)?.[0] ?? '';
  const segment: Segment = { ...previous, text: `${lead}${clean}` };
  if (previous.words) segment.words = respreadWords(previous.words, clean, previous.start, previous.end);
  const blockText = block.text.slice(0, range.from) + clean + block.text.slice(range.to);
  const next: TimedBlock = { ...block, text: blockText, segments: block.segments.map((s, i) => (i === index ? segment : s)) };
  const at = located.at;
  return {
    transcript: transcript.slice(0, at) + blockText + transcript.slice(at + block.text.length),
    blocks: blocks.map((b) => (b === block ? next : b)),
    previous,
  };
}

/** Puts a segment back as it was before a correction. */
export function restoreSegment(
  transcript: string, blocks: readonly TimedBlock[], id: string, index: number, previous: Segment,
): Omit<Corrected, 'previous'> | null {
  const undone = correctSegment(transcript, blocks, id, index, previous.text);
  if (!undone) return null;
  const restored = undone.blocks.map((b) =>
    b.id === id ? { ...b, segments: b.segments.map((s, i) => (i === index ? previous : s)) } : b);
  return { transcript: undone.transcript, blocks: restored };
}
