import { describe, expect, test } from 'vitest';
import { KEYS, browserPrefStore, initialState, keepStored, storedValues } from '../src/state/preferences';
import { createStore } from '../src/state/store';
import { READY_MESSAGE } from '../src/state/rules';
import { memoryPrefs } from './support';

describe('initial state', () => {
  test('with nothing stored', () => {
    const s = initialState(memoryPrefs(), true);
    expect(s).toMatchObject({
      transcript: READY_MESSAGE, modelName: 'base', language: 'en', task: 'transcribe', ttsGender: 'female',
      ttsRate: 1, fontSize: 15, wordWrap: true, appendMode: true, autoCopy: false, settingsExpanded: true, fasterLessExact: false,
      deletedHistory: [], darkTheme: true, ttsAvailable: true, selectedDevice: 'default', openPopover: null,
      status: { text: 'Lumaro Rorev online.', type: 'info' },
    });
  });

  test('stored values come back', () => {
    const history = [{ id: 'abc', text: 'gone', timestamp: '01:02:03 PM' }];
    const s = initialState(memoryPrefs({
      [KEYS.transcript]: 'my log', [KEYS.darkTheme]: 'false', [KEYS.deletedHistory]: JSON.stringify(history),
      [KEYS.defaultModel]: 'small.en', [KEYS.ttsGender]: 'male', [KEYS.ttsRate]: '1.5', [KEYS.fasterLessExact]: 'true',
    }), true);
    expect(s).toMatchObject({
      transcript: 'my log', darkTheme: false, deletedHistory: history, modelName: 'small.en', ttsGender: 'male', ttsRate: 1.5,
      fasterLessExact: true,
    });
  });

  test.each([
    { name: 'a transcript saved empty', key: KEYS.transcript, value: '', field: 'transcript', expected: READY_MESSAGE },
    { name: 'history that is not an array of entries', key: KEYS.deletedHistory, value: '{"broken":true}', field: 'deletedHistory', expected: [] },
    { name: 'history that is not JSON', key: KEYS.deletedHistory, value: 'not json', field: 'deletedHistory', expected: [] },
    { name: 'a rate that is not a number', key: KEYS.ttsRate, value: 'quick', field: 'ttsRate', expected: 1 },
    { name: 'an unknown default model', key: KEYS.defaultModel, value: 'huge', field: 'modelName', expected: 'base' },
    { name: 'an empty default model', key: KEYS.defaultModel, value: '', field: 'modelName', expected: 'base' },
    { name: 'an unknown gender', key: KEYS.ttsGender, value: 'robot', field: 'ttsGender', expected: 'female' },
  ] as const)('$name falls back to the initial value', ({ key, value, field, expected }) => {
    expect(initialState(memoryPrefs({ [key]: value }), false)[field]).toEqual(expected);
  });
});

test('the written keys in their stored forms', () => {
  const s = initialState(memoryPrefs(), false);
  expect(Object.fromEntries(storedValues({ ...s, ttsRate: 1, darkTheme: true }))).toEqual({
    [KEYS.transcript]: READY_MESSAGE,
    [KEYS.darkTheme]: 'true',
    [KEYS.deletedHistory]: '[]',
    [KEYS.ttsGender]: 'female',
    [KEYS.ttsRate]: '1',
    [KEYS.serveOtherApps]: 'false',
    [KEYS.timedLog]: '[]',
    [KEYS.timedHistory]: '{}',
    [KEYS.exportFormat]: 'srt',
    [KEYS.wordTimings]: 'false',
    [KEYS.fasterLessExact]: 'false',
    [KEYS.loopGuard]: 'true',
    [KEYS.skipSilence]: 'false',
    [KEYS.showTimestamps]: 'false',
    [KEYS.dictationPressEnter]: 'false',
    [KEYS.dictationTypeAtStop]: 'false',
    [KEYS.vocabulary]: '',
    [KEYS.replacements]: '',
    [KEYS.dictationPaste]: 'false',
  });
});

test('the values are written at once, then only the one that changed, until unsubscribed', () => {
  const prefs = memoryPrefs();
  const writes: string[] = [];
  const set = prefs.set;
  prefs.set = (key, value) => {
    writes.push(key);
    set(key, value);
  };
  const store = createStore(initialState(prefs, false));
  const stop = keepStored(store, prefs);
  expect(writes.sort()).toEqual(Object.keys(Object.fromEntries(storedValues(store.getState()))).sort());
  writes.length = 0;
  store.dispatch({ type: 'themeToggled' });
  store.dispatch({ type: 'popoverToggled', id: 'model' });
  expect(writes).toEqual([KEYS.darkTheme]);
  expect(prefs.values[KEYS.darkTheme]).toBe('true');
  stop();
  store.dispatch({ type: 'transcriptTyped', text: 'after' });
  expect(writes).toEqual([KEYS.darkTheme]);
});

test('a storage that throws leaves the page on its initial values', () => {
  const throwing = {
    getItem: () => { throw new Error('denied'); },
    setItem: () => { throw new Error('quota'); },
  } as unknown as Storage;
  const prefs = browserPrefStore(throwing);
  const original = console.error;
  console.error = () => undefined;
  try {
    expect(() => prefs.set('k', 'v')).not.toThrow();
  } finally {
    console.error = original;
  }
  expect(initialState(prefs, false).transcript).toBe(READY_MESSAGE);
});

describe('timed records and export preferences', () => {
  const block = (id: string, text: string) => ({ id, baseName: 'talk', language: 'en', text, segments: [{ start: 0, end: 1, text }] });
  const history = [{ id: 'h1', text: 'gone', timestamp: '01:02:03 PM' }];

  test('come back as stored; records of entries no longer in the history do not', () => {
    const s = initialState(memoryPrefs({
      [KEYS.transcript]: 'log text', [KEYS.deletedHistory]: JSON.stringify(history),
      [KEYS.timedLog]: JSON.stringify([block('b1', 'log text')]),
      [KEYS.timedHistory]: JSON.stringify({ h1: [block('b0', 'gone')], h9: [block('b9', 'older')] }),
      [KEYS.exportFormat]: 'vtt', [KEYS.wordTimings]: 'true', [KEYS.showTimestamps]: 'true',
    }), false);
    expect(s).toMatchObject({
      timedLog: [block('b1', 'log text')], timedHistory: { h1: [block('b0', 'gone')] }, exportFormat: 'vtt', wordTimings: true,
      showTimestamps: true,
    });
  });

  test.each([
    { name: 'records that are not JSON', key: KEYS.timedLog, value: '[oops', field: 'timedLog', expected: [] },
    { name: 'records that are not a list', key: KEYS.timedLog, value: '{"a":1}', field: 'timedLog', expected: [] },
    { name: 'a history map that is a list', key: KEYS.timedHistory, value: '[]', field: 'timedHistory', expected: {} },
    { name: 'an unknown export format', key: KEYS.exportFormat, value: 'docx', field: 'exportFormat', expected: 'srt' },
    { name: 'word timings not "true"', key: KEYS.wordTimings, value: 'yes', field: 'wordTimings', expected: false },
    { name: 'timestamps not "true"', key: KEYS.showTimestamps, value: 'TRUE', field: 'showTimestamps', expected: false },
    // Repairing is what a user wants unless they turned it off.
    { name: 'loop guard not "false"', key: KEYS.loopGuard, value: 'no', field: 'loopGuard', expected: true },
    { name: 'loop guard turned off', key: KEYS.loopGuard, value: 'false', field: 'loopGuard', expected: false },
    // Skipping leaves audio out, so only a choice the user made turns it on.
    { name: 'skipping silence not "true"', key: KEYS.skipSilence, value: 'yes', field: 'skipSilence', expected: false },
    { name: 'skipping silence turned on', key: KEYS.skipSilence, value: 'true', field: 'skipSilence', expected: true },
  ] as const)('$name falls back to the initial value', ({ key, value, field, expected }) => {
    expect(initialState(memoryPrefs({ [key]: value }), false)[field]).toEqual(expected);
  });

  test('only the records still found in the log are stored', () => {
    const s = initialState(memoryPrefs(), false);
    const stored = Object.fromEntries(storedValues({ ...s, transcript: 'kept\nedted', timedLog: [block('a', 'kept'), block('b', 'edited')] }));
    expect(JSON.parse(stored[KEYS.timedLog])).toEqual([block('a', 'kept')]);
  });
});
