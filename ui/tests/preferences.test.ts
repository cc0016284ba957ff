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
      ttsRate: 1, fontSize: 15, wordWrap: true, appendMode: true, autoCopy: false, settingsExpanded: true,
      deletedHistory: [], darkTheme: true, ttsAvailable: true, selectedDevice: 'default', openPopover: null,
      status: { text: 'Lumaro Rorev online.', type: 'info' },
    });
  });

  test('stored values come back', () => {
    const history = [{ id: 'abc', text: 'gone', timestamp: '01:02:03 PM' }];
    const s = initialState(memoryPrefs({
      [KEYS.transcript]: 'my log', [KEYS.darkTheme]: 'false', [KEYS.deletedHistory]: JSON.stringify(history),
      [KEYS.defaultModel]: 'small.en', [KEYS.ttsGender]: 'male', [KEYS.ttsRate]: '1.5',
    }), true);
    expect(s).toMatchObject({ transcript: 'my log', darkTheme: false, deletedHistory: history, modelName: 'small.en', ttsGender: 'male', ttsRate: 1.5 });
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

test('the five written keys in their stored forms', () => {
  const s = initialState(memoryPrefs(), false);
  expect(Object.fromEntries(storedValues({ ...s, ttsRate: 1, darkTheme: true }))).toEqual({
    [KEYS.transcript]: READY_MESSAGE,
    [KEYS.darkTheme]: 'true',
    [KEYS.deletedHistory]: '[]',
    [KEYS.ttsGender]: 'female',
    [KEYS.ttsRate]: '1',
  });
});

test('the five values are written at once, then only the one that changed, until unsubscribed', () => {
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
