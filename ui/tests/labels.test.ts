import { describe, expect, test } from 'vitest';
import { computerSoundNote, deviceLabel, formatElapsed, languageLabel, liveBehindNotice, meterReading, noSoundHint, sourceNames, taskLabel } from '../src/state/labels';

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

  const sources = [
    { index: 1001, name: 'USB Microphone' },
    { index: 1000, name: 'Computer sound (Speakers)' },
    { index: 999, name: 'Microphone + computer sound' },
  ];
  test.each([
    { selected: '1000', note: 'Recording the computer’s sound' },
    { selected: '999', note: 'Recording the microphone and the computer’s sound' },
    { selected: '1001', note: null },
    { selected: 'default', note: null },
    // A source gone from the list reads as the default input, which is no computer sound.
    { selected: '1002', note: null },
  ])('recording from $selected notes $note', ({ selected, note }) => {
    expect(computerSoundNote(selected, sources)).toBe(note);
  });
});


test.each([
  { db: 0, value: 0, percent: 100 },
  { db: 3, value: 0, percent: 100 },
  { db: -15, value: -15, percent: 75 },
  { db: -20.6, value: -21, percent: 65.67 },
  { db: -60, value: -60, percent: 0 },
  { db: -120, value: -60, percent: 0 },
])('meterReading($db) -> $value dBFS, $percent %', ({ db, value, percent }) => {
  expect(meterReading(db).value).toBe(value);
  expect(meterReading(db).percent).toBeCloseTo(percent, 2);
});

test('the no-sound hint names the device', () => {
  expect(noSoundHint('USB Audio Device - Mic Input')).toBe('No sound from USB Audio Device - Mic Input: check the input device');
});

describe('the notice when live text falls behind', () => {
  const SMALLER = 'A smaller model keeps up better.';
  test.each(['base', 'base.en', 'small', 'medium', 'large'])('with %s it suggests a smaller model', (model) => {
    expect(liveBehindNotice(model)).toBe(
      `This computer cannot keep up with the '${model}' model live: the text comes in larger steps. ${SMALLER}`,
    );
  });

  // Nothing is smaller than tiny: the advice must be something the user can do.
  test.each(['tiny', 'tiny.en'])('with %s it suggests no smaller model', (model) => {
    const notice = liveBehindNotice(model);
    expect(notice.startsWith(`This computer cannot keep up with the '${model}' model live:`)).toBe(true);
    expect(notice).not.toMatch(/smaller model/i);
    expect(notice).toMatch(/other busy programs/);
    expect(notice).toMatch(/turn Live off/);
  });
});

test.each([
  { names: [], text: '' },
  { names: ['talk'], text: 'talk' },
  { names: ['a', 'b', 'c'], text: 'a, b, c' },
  { names: ['a', 'b', 'c', 'd', 'e'], text: 'a, b, c and 2 more' },
])('sourceNames($names) -> "$text"', ({ names, text }) => {
  expect(sourceNames(names)).toBe(text);
});
