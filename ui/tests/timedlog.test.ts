import { describe, expect, test } from 'vitest';
import { locateBlocks, logLines } from '../src/timing/log';
import { readBlocks, readSegments, type TimedBlock } from '../src/timing/segments';

const block = (id: string, text: string, segments: Array<[number, number, string]>): TimedBlock => ({
  id,
  baseName: id,
  language: 'en',
  text,
  segments: segments.map(([start, end, t]) => ({ start, end, text: t })),
});

const A = block('a', 'Hello world. How are you?', [[0, 1.5, ' Hello world.'], [1.5, 3, ' How are you?']]);
const B = block('b', 'Fine thanks.', [[0, 2, ' Fine thanks.']]);

describe('locateBlocks', () => {
  test.each([
    { name: 'both unchanged', log: `notes\n${A.text}\n${B.text}`, at: { a: 6, b: 32 } },
    { name: 'the first edited', log: `Hello world! How are you?\n${B.text}`, at: { b: 26 } },
    { name: 'the order swapped by hand', log: `${B.text}\n${A.text}`, at: { a: 13 } },
    { name: 'all gone', log: '', at: {} },
  ])('$name', ({ log, at }) => {
    const found = Object.fromEntries(locateBlocks(log, [A, B]).map((l) => [l.block.id, l.at]));
    expect(found).toEqual(at);
  });

  test('a transcription restored twice is found twice, in turn', () => {
    expect(locateBlocks(`${B.text}\n${B.text}`, [B, B]).map((l) => l.at)).toEqual([0, 13]);
  });
});

describe('logLines', () => {
  test('timed lines for unchanged transcriptions, plain lines around them, each with its place in the log', () => {
    const log = `My notes\n\n${A.text}\nedited tail`;
    const lines = logLines(log, [A, B]);
    expect(lines).toEqual([
      { kind: 'plain', text: 'My notes', from: 0, to: 8 },
      { kind: 'timed', start: 0, end: 1.5, text: 'Hello world.', from: 10, to: 22, group: 'a', block: 'a', segment: 0 },
      { kind: 'timed', start: 1.5, end: 3, text: 'How are you?', from: 23, to: 35, block: 'a', segment: 1 },
      { kind: 'plain', text: 'edited tail', from: 36, to: 47 },
    ]);
    for (const line of lines) expect(log.slice(line.from, line.to)).toBe(line.text);
  });

  test('a segment the text does not hold selects its whole transcription; empty segments are left out', () => {
    const odd = block('c', 'Bonjour.', [[0, 1, ' Hello.'], [1, 2, '  ']]);
    expect(logLines(`x\n${odd.text}`, [odd])).toEqual([
      { kind: 'plain', text: 'x', from: 0, to: 1 },
      { kind: 'timed', start: 0, end: 1, text: 'Hello.', from: 2, to: 10, group: 'c', block: 'c', segment: 0 },
    ]);
  });

  test('each transcription still in the log names its source on its first line only', () => {
    const edited = `notes\n${A.text}\nFine thanks!\n${B.text}`;
    expect(logLines(edited, [A, B]).map((l) => [l.text, l.group])).toEqual([
      ['notes', undefined], ['Hello world.', 'a'], ['How are you?', undefined], ['Fine thanks!', undefined], ['Fine thanks.', 'b'],
    ]);
    const bare = block('d', 'one\ntwo', []);
    expect(logLines(bare.text, [bare]).map((l) => l.group)).toEqual(['d', undefined]);
  });

  test('a transcription without segments shows as plain lines', () => {
    const bare = block('d', 'one\ntwo', []);
    expect(logLines(bare.text, [bare]).map((l) => [l.kind, l.text, l.from])).toEqual([['plain', 'one', 0], ['plain', 'two', 4]]);
  });
});

describe('reading segments and stored records', () => {
  test('only well-formed segments and words are kept, odd times as they come', () => {
    expect(
      readSegments([
        { start: 0, end: 1, text: ' a', id: 3 },
        { start: -0.5, end: 1, text: 'negative start' },
        { start: 0, end: 'x', text: 'bad end' },
        { start: null, end: 1, text: 'no start' },
        { start: 0, end: 1, text: 5 },
        { start: 1, end: 2, text: 'b', words: [{ word: 'b', start: 1, end: 2, probability: 0.5 }, { word: 7 }] },
        null,
      ]),
    ).toEqual([
      { start: 0, end: 1, text: ' a' },
      { start: -0.5, end: 1, text: 'negative start' },
      { start: 1, end: 2, text: 'b', words: [{ word: 'b', start: 1, end: 2, probability: 0.5 }] },
    ]);
  });

  test.each([undefined, null, 'x', {}])('%s is no segments', (value) => {
    expect(readSegments(value)).toEqual([]);
  });

  test('stored records read back, malformed ones are dropped', () => {
    const stored: unknown = JSON.parse(JSON.stringify([A, { id: 1 }, { ...B, language: 5 }]));
    expect(readBlocks(stored)).toEqual([A, { ...B, language: '' }]);
  });
});
