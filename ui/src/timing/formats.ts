import { clockText } from './clock';
import { isDropped } from './log';
import type { Segment, TimedBlock, Word } from './segments';

// The export writers: pure functions from segments to file text, the
// subtitle ones after the usual rules for SRT and WebVTT cues.

export type ExportFormat = 'txt' | 'srt' | 'vtt' | 'json';
export const EXPORT_FORMATS: readonly ExportFormat[] = ['txt', 'srt', 'vtt', 'json'];

export function isExportFormat(v: unknown): v is ExportFormat {
  return typeof v === 'string' && (EXPORT_FORMATS as readonly string[]).includes(v);
}

export interface Timeline {
  text: string;
  /** Empty when unknown or when the transcriptions disagree. */
  language: string;
  segments: Segment[];
}

const toMs = (t: number) => Math.round(t * 1000) / 1000;

function shifted(segment: Segment, offset: number): Segment {
  if (offset === 0) return segment;
  const move = (t: number) => toMs(t + offset);
  const out: Segment = { start: move(segment.start), end: move(segment.end), text: segment.text };
  if (segment.words) out.words = segment.words.map((w): Word => ({ ...w, start: move(w.start), end: move(w.end) }));
  if (segment.suspect) out.suspect = segment.suspect;
  return out;
}

/** Several transcriptions as one timeline, each starting where the one before
 *  it ended, since each was timed from the start of its own audio. Passages
 *  the engine or the user dropped are left out unless `withDropped`. */
export function joinTimeline(blocks: readonly TimedBlock[], withDropped = false): Timeline {
  let offset = 0;
  const segments: Segment[] = [];
  for (const block of blocks) {
    const kept = withDropped ? block.segments : block.segments.filter((s) => !isDropped(s));
    segments.push(...kept.map((s) => shifted(s, offset)));
    offset = segments.reduce((latest, s) => Math.max(latest, s.end), offset);
  }
  const languages = new Set(blocks.map((b) => b.language));
  return {
    text: blocks.map((b) => b.text).join('\n'),
    language: languages.size === 1 ? [...languages][0] : '',
    segments,
  };
}

/** A cue's text: no blank line (it would end the cue) and no arrow (it would
 *  read as a timing line). Empty when nothing is left. */
export function cueText(text: string): string {
  let cue = text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .join('\n');
  while (cue.includes('-->')) cue = cue.replaceAll('-->', '->');
  return cue;
}

// SRT times always have hours; WebVTT ones from an hour on, as the engine's
// writer (the reference's) has them: engine/tests/subtitle_cases.json holds both to it.
function cues(segments: readonly Segment[], separator: '.' | ','): string[] {
  const time = (t: number) => clockText(t, separator, separator === ',');
  return segments
    .map((s) => ({ s, text: cueText(s.text) }))
    .filter(({ text }) => text !== '')
    .map(({ s, text }) => `${time(s.start)} --> ${time(s.end)}\n${text}\n\n`);
}

export function formatSrt(segments: readonly Segment[]): string {
  return cues(segments, ',')
    .map((cue, i) => `${i + 1}\n${cue}`)
    .join('');
}

export function formatVtt(segments: readonly Segment[]): string {
  return `WEBVTT\n\n${cues(segments, '.').join('')}`;
}

/** One line per segment that has text. */
export function formatTxt(segments: readonly Segment[]): string {
  return segments
    .map((s) => s.text.split(/\r\n|\r|\n/).map((l) => l.trim()).filter((l) => l !== '').join(' '))
    .filter((line) => line !== '')
    .map((line) => `${line}\n`)
    .join('');
}

/** The texts as they came, times in seconds to the millisecond (the engine's
 *  float sums would otherwise be written as 29.240000000000002); words only
 *  when asked for and present. */
export function formatJson(timeline: Timeline, withWords: boolean): string {
  const segments = timeline.segments.map((s) => {
    const out: Record<string, unknown> = { start: toMs(s.start), end: toMs(s.end), text: s.text };
    if (withWords && s.words) out.words = s.words.map((w) => ({ ...w, start: toMs(w.start), end: toMs(w.end) }));
    if (s.suspect) out.suspect = s.suspect;
    return out;
  });
  const body: Record<string, unknown> = { text: timeline.text };
  if (timeline.language !== '') body.language = timeline.language;
  body.segments = segments;
  return `${JSON.stringify(body, null, 2)}\n`;
}

export function formatTimeline(timeline: Timeline, format: ExportFormat, withWords: boolean): string {
  switch (format) {
    case 'txt':
      return formatTxt(timeline.segments);
    case 'srt':
      return formatSrt(timeline.segments);
    case 'vtt':
      return formatVtt(timeline.segments);
    case 'json':
      return formatJson(timeline, withWords);
  }
}
