import { describe, expect, test } from 'vitest';
import {
  READY_MESSAGE, addToHistory, appendOrReplace, chooseReadText, clampRate, deviceLabel, formatElapsed,
  holdsContent, languageLabel, newHistoryId, parseStoredHistory, parseStoredRate, rateLabel, rateStoredText,
  stepFontSize, taskLabel, themeFromStored,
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
  { seconds: 0, expected: '00:00' },
  { seconds: 9, expected: '00:09' },
  { seconds: 75, expected: '01:15' },
  { seconds: 3599, expected: '59:59' },
  { seconds: 3600, expected: '60:00' },
  { seconds: 6000, expected: '100:00' },
])('formatElapsed($seconds) -> $expected', ({ seconds, expected }) => {
  expect(formatElapsed(seconds)).toBe(expected);
});

describe('reading speed', () => {
  test.each([
    { rate: 1, label: '1.0X', stored: '1' },
    { rate: 0.5, label: '0.5X', stored: '0.5' },
    { rate: 1.5, label: '1.5X', stored: '1.5' },
    { rate: 2, label: '2.0X', stored: '2' },
  ])('$rate shows $label and is stored as $stored', ({ rate, label, stored }) => {
    expect(rateLabel(rate)).toBe(label);
    expect(rateStoredText(rate)).toBe(stored);
    expect(parseStoredRate(stored)).toBe(rate);
  });

  test.each([
    { stored: null, expected: 1 },
    { stored: '', expected: 1 },
    { stored: 'fast', expected: 1 },
    { stored: 'NaN', expected: 1 },
    { stored: 'Infinity', expected: 1 },
    { stored: '1.2', expected: 1.2 },
    { stored: '7', expected: 2 },
    { stored: '0.1', expected: 0.5 },
    { stored: '1.23', expected: 1.2 },
  ])('stored $stored reads as $expected', ({ stored, expected }) => {
    expect(parseStoredRate(stored)).toBe(expected);
  });

  test('slider steps land on the 0.1 grid, so the stored text stays short', () => {
    expect(rateStoredText(clampRate(0.1 + 0.2 + 0.9))).toBe('1.2');
  });
});

test.each([
  { stored: 'true', system: false, dark: true },
  { stored: 'false', system: true, dark: false },
  { stored: 'TRUE', system: true, dark: false },
  { stored: '1', system: true, dark: false },
  { stored: '', system: true, dark: false },
  { stored: null, system: true, dark: true },
  { stored: null, system: false, dark: false },
])('theme: stored $stored, system dark $system -> dark $dark', ({ stored, system, dark }) => {
  expect(themeFromStored(stored, system)).toBe(dark);
});

describe('stored deleted history', () => {
  const good = [entry('x1', 'one'), entry('x2', 'two')];
  test.each([
    { name: 'absent', stored: null, expected: [] },
    { name: 'empty', stored: '', expected: [] },
    { name: 'not JSON', stored: '[{oops', expected: [] },
    { name: 'an object', stored: '{"id":"a","text":"t","timestamp":"1"}', expected: [] },
    { name: 'a number', stored: '42', expected: [] },
    { name: 'null', stored: 'null', expected: [] },
    { name: 'an entry without text', stored: '[{"id":"a","timestamp":"1"}]', expected: [] },
    { name: 'an entry of the wrong kind', stored: '["text"]', expected: [] },
    { name: 'well formed', stored: JSON.stringify(good), expected: good },
  ])('$name', ({ stored, expected }) => {
    expect(parseStoredHistory(stored)).toEqual(expected);
  });

  test('more than ten entries keep the ten newest', () => {
    const many = Array.from({ length: 12 }, (_, i) => entry(`e${i}`, `t${i}`));
    expect(parseStoredHistory(JSON.stringify(many)).map((e) => e.id)).toEqual(many.slice(0, 10).map((e) => e.id));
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

describe('selector labels', () => {
  test.each([
    { language: 'auto', label: 'Auto Detect' },
    { language: 'en', label: 'English' },
    { language: 'hi', label: 'Hindi' },
    { language: 'mr', label: 'Marathi' },
    { language: 'xx', label: 'Marathi' },
  ])('language $language reads $label', ({ language, label }) => {
    expect(languageLabel(language)).toBe(label);
  });

  test.each([
    { task: 'transcribe', label: 'Transcribe' },
    { task: 'translate', label: 'Translate' },
    { task: 'other', label: 'Translate' },
  ])('task $task reads $label', ({ task, label }) => {
    expect(taskLabel(task)).toBe(label);
  });

  const devices = [{ index: 0, name: 'Mic A' }, { index: 2, name: 'Mic C' }];
  test.each([
    { selected: 'default', label: 'Default Input Device' },
    { selected: '2', label: 'Mic C' },
    { selected: '0', label: 'Mic A' },
    { selected: '5', label: 'Default Input Device' },
  ])('device $selected reads $label', ({ selected, label }) => {
    expect(deviceLabel(selected, devices)).toBe(label);
  });
});

describe('text to read', () => {
  const text = 'ab\u{1F600}cd';
  test.each([
    { name: 'no editor', selection: null, read: text, toast: 'Reading full text...' },
    { name: 'caret at start', selection: { start: 0, end: 0 }, read: text, toast: 'Reading full text...' },
    { name: 'caret after the emoji', selection: { start: 4, end: 4 }, read: 'cd', toast: 'Reading text from cursor...' },
    { name: 'selection of the emoji', selection: { start: 2, end: 4 }, read: '\u{1F600}', toast: 'Reading selected text...' },
    { name: 'caret at the end', selection: { start: 6, end: 6 }, read: '', toast: 'Reading text from cursor...' },
  ])('$name', ({ selection, read, toast }) => {
    expect(chooseReadText(text, selection)).toEqual({ text: read, toast });
  });
});

test('history ids are at most seven digits and lower-case letters', () => {
  for (const r of [0, 0.5, 0.123456789, 0.999999]) expect(newHistoryId(() => r)).toMatch(/^[0-9a-z]{0,7}$/);
});
