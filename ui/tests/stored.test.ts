import { describe, expect, test } from 'vitest';
import { rateLabel } from '../src/state/labels';
import { clampRate } from '../src/state/rules';
import { parseStoredHistory, parseStoredRate, rateStoredText, themeFromStored } from '../src/state/stored';
import type { HistoryEntry } from '../src/state/types';

const entry = (id: string, text: string): HistoryEntry => ({ id, text, timestamp: '10:00:00' });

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

