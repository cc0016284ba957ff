import { describe, expect, test } from 'vitest';
import { SIMULATED_SEGMENTS, SIMULATED_TEXT } from '../src/core/simulation';
import { reducer, type Action } from '../src/state/reducer';
import { respreadWords } from '../src/timing/corrections';
import { formatSrt, joinTimeline } from '../src/timing/formats';
import { logLines } from '../src/timing/log';
import type { TimedBlock, Word } from '../src/timing/segments';
import { standingBlocks } from '../src/state/timedState';
import { freshState } from './support';

const w = (word: string, start: number, end: number): Word => ({ word, start, end, probability: 0.9 });

describe('word timings after a correction', () => {
  const words = [w(' The', 1, 1.2), w(' quick', 1.2, 1.6), w(' brown', 1.6, 2), w(' fox', 2, 2.4)];
  test.each([
    {
      name: 'a word replaced takes the time of the one it replaces',
      text: 'The quick red fox',
      expected: [w(' The', 1, 1.2), w(' quick', 1.2, 1.6), { ...w(' red', 1.6, 2), probability: 1 }, w(' fox', 2, 2.4)],
    },
    {
      name: 'two words for one share its time by length',
      text: 'The quick dark red fox',
      expected: [w(' The', 1, 1.2), w(' quick', 1.2, 1.6), { ...w(' dark', 1.6, 1.829), probability: 1 },
        { ...w(' red', 1.829, 2), probability: 1 }, w(' fox', 2, 2.4)],
    },
    {
      name: 'a word dropped leaves its neighbours as they were',
      text: 'The quick fox',
      expected: [w(' The', 1, 1.2), w(' quick', 1.2, 1.6), w(' fox', 2, 2.4)],
    },
    {
      name: 'a change of case only keeps every timing',
      text: 'the Quick brown fox',
      expected: [w(' the', 1, 1.2), w(' Quick', 1.2, 1.6), w(' brown', 1.6, 2), w(' fox', 2, 2.4)],
    },
    {
      name: 'all words new spread over the whole segment',
      text: 'ab cd',
      expected: [{ ...w(' ab', 1, 1.7), probability: 1 }, { ...w(' cd', 1.7, 2.4), probability: 1 }],
    },
  ])('$name', ({ text, expected }) => {
    expect(respreadWords(words, text, 1, 2.4)).toEqual(expected);
  });
});

const simulated = (): TimedBlock => ({
  id: 'b1', baseName: 'meeting', language: 'en', text: SIMULATED_TEXT, source: '/audio/meeting.wav',
  segments: SIMULATED_SEGMENTS.map((s) => ({ ...s })),
});

function logWith(transcript: string) {
  const arrived: Action = {
    type: 'textArrived', text: SIMULATED_TEXT, began: { appendMode: true, transcript },
    stamp: { id: 'h1', timestamp: '09:00:00' }, timed: simulated(),
  };
  return reducer({ ...freshState({ appendMode: true }), transcript }, arrived);
}

describe('a segment corrected in the timed view', () => {
  test('keeps its times, changes the log and the export, and is undone', () => {
    const before = logWith('My own notes');
    const corrected = reducer(before, { type: 'segmentCorrected', block: 'b1', segment: 1, text: '  This is a  corrected one. ' });
    expect(corrected.transcript).toBe(before.transcript.replace('This is a simulated transcription.', 'This is a corrected one.'));
    const lines = logLines(corrected.transcript, corrected.timedLog).filter((l) => l.kind === 'timed');
    expect(lines.map((l) => [l.start, l.end, l.text])).toEqual([
      [0, 1.8, '[Web Simulation Mode]'],
      [1.8, 4.6, 'This is a corrected one.'],
      [4.6, 9.24, SIMULATED_SEGMENTS[2].text.trim()],
    ]);
    expect(formatSrt(joinTimeline(standingBlocks(corrected)).segments)).toContain('2\n00:00:01,800 --> 00:00:04,600\nThis is a corrected one.\n');
    expect(standingBlocks(corrected)[0].source).toBe('/audio/meeting.wav');

    const twice = reducer(corrected, { type: 'segmentCorrected', block: 'b1', segment: 2, text: 'The end.' });
    const once = reducer(twice, { type: 'correctionUndone' });
    expect(once.transcript).toBe(corrected.transcript);
    const none = reducer(once, { type: 'correctionUndone' });
    expect(none.transcript).toBe(before.transcript);
    expect(none.timedLog[0].segments).toEqual(before.timedLog[0].segments);
    expect(reducer(none, { type: 'correctionUndone' })).toBe(none);
  });

  test.each([
    { name: 'an empty correction', block: 'b1', segment: 1, text: '   ' },
    { name: 'an unknown transcription', block: 'nope', segment: 1, text: 'x' },
    { name: 'a segment past the end', block: 'b1', segment: 7, text: 'x' },
  ])('$name changes nothing', ({ block, segment, text }) => {
    const before = logWith('');
    expect(reducer(before, { type: 'segmentCorrected', block, segment, text })).toBe(before);
  });

  test('a transcription edited away in the text cannot be corrected', () => {
    const before = logWith('');
    const typed = reducer(before, { type: 'transcriptTyped', text: before.transcript.replace('simulated', 'SIMULATED') });
    expect(reducer(typed, { type: 'segmentCorrected', block: 'b1', segment: 1, text: 'x' })).toBe(typed);
  });
});
