import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { clockText, spanLabel } from '../src/timing/clock';
import {
  cueText, formatJson, formatSrt, formatTimeline, formatTxt, formatVtt, joinTimeline, type Timeline,
} from '../src/timing/formats';
import { baseNameOf, exportFileName, recordingBaseName } from '../src/timing/names';
import type { Segment, TimedBlock } from '../src/timing/segments';

describe('clockText', () => {
  test.each([
    { seconds: 0, srt: '00:00:00,000', vtt: '00:00:00.000' },
    { seconds: 62.34, srt: '00:01:02,340', vtt: '00:01:02.340' },
    { seconds: 59.9996, srt: '00:01:00,000', vtt: '00:01:00.000' },
    { seconds: 6000.5, srt: '01:40:00,500', vtt: '01:40:00.500' },
    { seconds: 3600 * 100 + 1.007, srt: '100:00:01,007', vtt: '100:00:01.007' },
    { seconds: -3, srt: '00:00:00,000', vtt: '00:00:00.000' },
    { seconds: Number.NaN, srt: '00:00:00,000', vtt: '00:00:00.000' },
  ])('$seconds s', ({ seconds, srt, vtt }) => {
    expect(clockText(seconds, ',')).toBe(srt);
    expect(clockText(seconds, '.')).toBe(vtt);
  });

  test.each([
    { seconds: 62.34, text: '01:02.340' },
    { seconds: 3599.9996, text: '01:00:00.000' },
    { seconds: 6000.5, text: '01:40:00.500' },
  ])('hours only when needed: $seconds s', ({ seconds, text }) => {
    expect(clockText(seconds, '.', false)).toBe(text);
  });

  test('the timed view labels a span with an arrow', () => {
    expect(spanLabel(62.34, 65.12)).toBe('[00:01:02.340 \u2192 00:01:05.120]');
  });
});

interface SubtitleCase {
  name: string;
  segments: Segment[];
  srt: string;
  vtt: string;
}

// One table of cases for the engine's writer and this one.
const SHARED: { cases: SubtitleCase[] } = JSON.parse(
  readFileSync(new URL('../../engine/tests/subtitle_cases.json', import.meta.url), 'utf8'),
);

describe('subtitle cases shared with the engine', () => {
  test.each(SHARED.cases)('$name', ({ segments, srt, vtt }) => {
    expect(formatSrt(segments)).toBe(srt);
    expect(formatVtt(segments)).toBe(vtt);
  });
});

describe('cueText', () => {
  test.each([
    { text: ' Hello there. ', cue: 'Hello there.' },
    { text: 'one\n\n  \ntwo', cue: 'one\ntwo' },
    { text: 'a\r\n\r\nb\rc', cue: 'a\nb\nc' },
    { text: 'x --> y', cue: 'x -> y' },
    { text: 'x ---> y', cue: 'x -> y' },
    { text: '  \n ', cue: '' },
  ])('$text', ({ text, cue }) => {
    expect(cueText(text)).toBe(cue);
  });
});

const FIXTURE: Segment[] = [
  { start: 0, end: 2.5, text: ' Hello world.' },
  { start: 2.5, end: 4.25, text: ' ' },
  { start: 4.25, end: 6001.125, text: ' A --> B\n\nsecond line', words: [{ word: ' A', start: 4.25, end: 4.5, probability: 0.9 }] },
];

describe('subtitle and text writers', () => {
  test.each([
    {
      name: 'SRT: comma millis, numbering skips empty segments',
      write: formatSrt,
      out: '1\n00:00:00,000 --> 00:00:02,500\nHello world.\n\n2\n00:00:04,250 --> 01:40:01,125\nA -> B\nsecond line\n\n',
    },
    {
      name: 'VTT: header, dot millis',
      write: formatVtt,
      out: 'WEBVTT\n\n00:00.000 --> 00:02.500\nHello world.\n\n00:04.250 --> 01:40:01.125\nA -> B\nsecond line\n\n',
    },
    { name: 'TXT: one line per segment', write: formatTxt, out: 'Hello world.\nA --> B second line\n' },
  ])('$name', ({ write, out }) => {
    expect(write(FIXTURE)).toBe(out);
  });

  test.each([
    { write: formatSrt, out: '' },
    { write: formatVtt, out: 'WEBVTT\n\n' },
    { write: formatTxt, out: '' },
  ])('no segments with text: $out', ({ write, out }) => {
    expect(write([])).toBe(out);
    expect(write([{ start: 1, end: 2, text: '   ' }])).toBe(out);
  });
});

describe('formatJson', () => {
  const timeline: Timeline = { text: 'Hello world. A --> B', language: 'en', segments: FIXTURE.slice(0, 1).concat(FIXTURE[2]) };
  test.each([
    {
      name: 'with words',
      withWords: true,
      out:
        '{\n  "text": "Hello world. A --> B",\n  "language": "en",\n  "segments": [\n' +
        '    {\n      "start": 0,\n      "end": 2.5,\n      "text": " Hello world."\n    },\n' +
        '    {\n      "start": 4.25,\n      "end": 6001.125,\n      "text": " A --> B\\n\\nsecond line",\n' +
        '      "words": [\n        {\n          "word": " A",\n          "start": 4.25,\n          "end": 4.5,\n          "probability": 0.9\n        }\n      ]\n    }\n  ]\n}\n',
    },
    {
      name: 'without words',
      withWords: false,
      out:
        '{\n  "text": "Hello world. A --> B",\n  "language": "en",\n  "segments": [\n' +
        '    {\n      "start": 0,\n      "end": 2.5,\n      "text": " Hello world."\n    },\n' +
        '    {\n      "start": 4.25,\n      "end": 6001.125,\n      "text": " A --> B\\n\\nsecond line"\n    }\n  ]\n}\n',
    },
  ])('$name', ({ withWords, out }) => {
    expect(formatJson(timeline, withWords)).toBe(out);
    expect(formatTimeline(timeline, 'json', withWords)).toBe(out);
  });

  test.each([
    { time: 29.240000000000002, written: 29.24 },
    { time: 0.1 + 0.2, written: 0.3 },
    { time: 4.2495, written: 4.25 },
    { time: 12, written: 12 },
  ])('$time is written as $written, in segments and words alike', ({ time, written }) => {
    const words = [{ word: ' a', start: time, end: time, probability: 0.5 }];
    const out = JSON.parse(formatJson({ text: 'a', language: '', segments: [{ start: time, end: time, text: ' a', words }] }, true));
    expect(out.segments[0]).toMatchObject({ start: written, end: written });
    expect(out.segments[0].words[0]).toEqual({ word: ' a', start: written, end: written, probability: 0.5 });
  });

  test('an unknown language is left out and the result reads back', () => {
    const out = formatJson({ text: '', language: '', segments: [] }, true);
    expect(JSON.parse(out)).toEqual({ text: '', segments: [] });
  });
});

describe('joinTimeline', () => {
  const block = (id: string, language: string, segments: Segment[]): TimedBlock =>
    ({ id, baseName: id, language, text: `text ${id}`, segments });

  test('each transcription starts where the one before ended, to the millisecond', () => {
    const joined = joinTimeline([
      block('a', 'en', [{ start: 0, end: 1.1, text: 'one' }, { start: 1.1, end: 2.2, text: 'two' }]),
      block('b', 'en', [{ start: 0.1, end: 1, text: 'three', words: [{ word: 'three', start: 0.2, end: 0.9, probability: 1 }] }]),
      block('c', 'hi', [{ start: 0, end: 0.5, text: 'four' }]),
    ]);
    expect(joined.text).toBe('text a\ntext b\ntext c');
    expect(joined.language).toBe('');
    expect(joined.segments).toEqual([
      { start: 0, end: 1.1, text: 'one' },
      { start: 1.1, end: 2.2, text: 'two' },
      { start: 2.3, end: 3.2, text: 'three', words: [{ word: 'three', start: 2.4, end: 3.1, probability: 1 }] },
      { start: 3.2, end: 3.7, text: 'four' },
    ]);
  });

  test('one transcription keeps its times and language', () => {
    const segments = [{ start: 0.3, end: 1.7, text: 'x' }];
    expect(joinTimeline([block('a', 'en', segments)])).toEqual({ text: 'text a', language: 'en', segments });
  });
});

describe('file names', () => {
  test.each([
    { file: 'talk.mp3', format: 'srt' as const, name: 'talk.srt' },
    { file: 'my.talk.final.wav', format: 'vtt' as const, name: 'my.talk.final.vtt' },
    { file: 'noextension', format: 'txt' as const, name: 'noextension.txt' },
    { file: '.wav', format: 'json' as const, name: 'transcription.json' },
    { file: '  ', format: 'srt' as const, name: 'transcription.srt' },
  ])('$file as $format', ({ file, format, name }) => {
    expect(exportFileName(baseNameOf(file), format)).toBe(name);
  });

  test('a recording is named by its date and time', () => {
    expect(recordingBaseName(new Date(2026, 11, 5, 9, 3, 7))).toBe('recording-2026-12-05_09-03-07');
  });
});
