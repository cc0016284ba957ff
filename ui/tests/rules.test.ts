import { describe, expect, test } from 'vitest';
import {
  READY_MESSAGE, addToHistory, appendOrReplace, chooseReadText, holdsContent, newHistoryId, stepFontSize,
} from '../src/state/rules';
import type { HistoryEntry } from '../src/state/types';

describe('ready rule', () => {
  test.each([
    { text: '', expected: false },
    { text: READY_MESSAGE, expected: false },
    { text: 'Ready. or not', expected: false },
    { text: 'Ready', expected: true },
    { text: 'ready. lower case', expected: true },
    { text: ' Ready.', expected: true },
    { text: '   ', expected: true },
    { text: 'hello', expected: true },
  ])('holdsContent($text) -> $expected', ({ text, expected }) => {
    expect(holdsContent(text)).toBe(expected);
  });
});

describe('append rule', () => {
  test.each([
    { name: 'append after content', began: { appendMode: true, transcript: 'A' }, current: 'A', expected: 'A\nnew' },
    { name: 'typed meanwhile stays above', began: { appendMode: true, transcript: 'A' }, current: 'A typed', expected: 'A typed\nnew' },
    { name: 'ready message is replaced', began: { appendMode: true, transcript: READY_MESSAGE }, current: READY_MESSAGE, expected: 'new' },
    { name: 'began empty, typed meanwhile, still replaced', began: { appendMode: true, transcript: '' }, current: 'typed', expected: 'new' },
    { name: 'replace mode', began: { appendMode: false, transcript: 'A' }, current: 'A', expected: 'new' },
    { name: 'began with content, cleared meanwhile', began: { appendMode: true, transcript: 'A' }, current: '', expected: '\nnew' },
  ])('$name', ({ began, current, expected }) => {
    expect(appendOrReplace(current, began, 'new')).toBe(expected);
  });

  test('an empty new text in append mode adds one line feed', () => {
    expect(appendOrReplace('log', { appendMode: true, transcript: 'log' }, '')).toBe('log\n');
  });
});

const entry = (id: string, text: string): HistoryEntry => ({ id, text, timestamp: '10:00:00' });

describe('duplicate rule and cap', () => {
  test.each([
    { name: 'same text', existing: 'hello', added: 'hello', duplicate: true },
    { name: 'same text with spaces and line breaks around', existing: 'hello', added: ' \n\thello \n', duplicate: true },
    { name: 'stored with spaces, added bare', existing: '  hello\n', added: 'hello', duplicate: true },
    { name: 'differs in case', existing: 'hello', added: 'Hello', duplicate: false },
    { name: 'differs inside', existing: 'hello world', added: 'hello  world', duplicate: false },
  ])('$name -> duplicate $duplicate', ({ existing, added, duplicate }) => {
    const result = addToHistory([entry('a', existing)], entry('b', added));
    expect(result.duplicate).toBe(duplicate);
    expect(result.history.map((h) => h.id)).toEqual(duplicate ? ['a'] : ['b', 'a']);
  });

  test('the eleventh entry pushes out the oldest', () => {
    let history: HistoryEntry[] = [];
    for (let i = 1; i <= 11; i++) history = addToHistory(history, entry(`e${i}`, `text ${i}`)).history;
    expect(history.map((h) => h.id)).toEqual(['e11', 'e10', 'e9', 'e8', 'e7', 'e6', 'e5', 'e4', 'e3', 'e2']);
  });
});


test.each([
  { size: 15, delta: 1, expected: 16 },
  { size: 24, delta: 1, expected: 24 },
  { size: 12, delta: -1, expected: 12 },
  { size: 13, delta: -1, expected: 12 },
])('font size $size step $delta -> $expected', ({ size, delta, expected }) => {
  expect(stepFontSize(size, delta)).toBe(expected);
});


describe('text to read', () => {
  const text = 'ab\u{1F600}cd';
  type Row = { name: string; selection: { start: number; end: number } | null; text?: string; read: string; toast: string };
  test.each<Row>([
    { name: 'no editor', selection: null, read: text, toast: 'Reading full text...' },
    { name: 'caret at start', selection: { start: 0, end: 0 }, read: text, toast: 'Reading full text...' },
    { name: 'caret after the emoji', selection: { start: 4, end: 4 }, read: 'cd', toast: 'Reading text from cursor...' },
    { name: 'selection of the emoji', selection: { start: 2, end: 4 }, read: '\u{1F600}', toast: 'Reading selected text...' },
    { name: 'caret at the end', selection: { start: 6, end: 6 }, read: text, toast: 'Reading full text...' },
    { name: 'caret before trailing blanks', selection: { start: 6, end: 6 }, text: `${text} \n\t`, read: `${text} \n\t`, toast: 'Reading full text...' },
    { name: 'caret before the last letter', selection: { start: 5, end: 5 }, read: 'd', toast: 'Reading text from cursor...' },
    { name: 'a selection of blanks', selection: { start: 6, end: 8 }, text: `${text}  `, read: '  ', toast: 'Reading selected text...' },
  ])('$name', ({ selection, read, toast, ...row }) => {
    expect(chooseReadText(row.text ?? text, selection)).toEqual({ text: read, toast });
  });
});

test('history ids are at most seven digits and lower-case letters', () => {
  for (const r of [0, 0.5, 0.123456789, 0.999999]) expect(newHistoryId(() => r)).toMatch(/^[0-9a-z]{0,7}$/);
});
