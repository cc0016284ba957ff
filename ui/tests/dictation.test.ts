import { describe, expect, test } from 'vitest';
import { keepDictationSettings } from '../src/flows/dictation';
import { listenToNative } from '../src/flows/listen';
import { KEYS, initialState, keepStored } from '../src/state/preferences';
import { createStore } from '../src/state/store';
import { flowSetup, memoryPrefs, settle } from './support';

describe('a dictation typed into another window', () => {
  test.each([
    { name: 'appends to the log after a line feed', appendMode: true, before: 'earlier', text: 'Grüße नमस्ते 🙂',
      after: 'earlier\nGrüße नमस्ते 🙂' },
    { name: 'replaces the log in replace mode', appendMode: false, before: 'earlier', text: 'Über', after: 'Über' },
    { name: 'silence changes nothing', appendMode: true, before: 'earlier', text: ' ', after: 'earlier' },
  ])('$name', ({ appendMode, before, text, after }) => {
    const { send, deps, state } = flowSetup({ appendMode, transcript: before });
    const stop = listenToNative(deps);
    send('dictation', { text, error: '' });
    stop();
    expect(state().transcript).toBe(after);
    expect(state().status.type).not.toBe('error');
  });

  test('text that could not be typed lands in the log and the status line says why', () => {
    const { send, deps, state } = flowSetup({ appendMode: true, transcript: '' });
    const stop = listenToNative(deps);
    send('dictation', { text: 'kept anyway', error: 'No window has the keyboard focus.' });
    stop();
    expect(state().transcript).toBe('kept anyway');
    expect(state().status).toEqual({ text: 'Dictation not typed: No window has the keyboard focus.', type: 'error' });
  });

  test('a report of the wrong shape is dropped', () => {
    const { send, deps, state } = flowSetup({ transcript: 'as it was' });
    const stop = listenToNative(deps);
    send('dictation', { text: 42, error: '' } as unknown as { text: string; error: string });
    stop();
    expect(state().transcript).toBe('as it was');
  });
});

describe('the settings a dictation uses', () => {
  test('are sent at once and again only when one of them changes', async () => {
    const { native, deps, store } = flowSetup({ modelName: 'tiny', language: 'hi', task: 'transcribe', selectedDevice: '2' });
    const stop = keepDictationSettings(deps);
    store.dispatch({ type: 'wordWrapToggled' });
    store.dispatch({ type: 'taskChosen', task: 'translate' });
    stop();
    store.dispatch({ type: 'languageChosen', language: 'en' });
    await settle();
    const off = { pressEnter: false, typeAtStop: false, paste: false };
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['set_dictation_settings', { deviceIndex: '2', modelName: 'tiny', language: 'hi', task: 'transcribe', ...off }],
      ['set_dictation_settings', { deviceIndex: '2', modelName: 'tiny', language: 'hi', task: 'translate', ...off }],
    ]);
  });

  test.each([
    { name: 'Enter after the text', flip: 'dictationPressEnterToggled', typing: { pressEnter: true, typeAtStop: false, paste: false } },
    { name: 'typing at the stop', flip: 'dictationTypeAtStopToggled', typing: { pressEnter: false, typeAtStop: true, paste: false } },
    { name: 'pasting', flip: 'dictationPasteToggled', typing: { pressEnter: false, typeAtStop: false, paste: true } },
  ] as const)('the switch for $name is sent as it flips, and back', async ({ flip, typing }) => {
    const { native, deps, store } = flowSetup({ modelName: 'small', language: 'mr', task: 'translate', selectedDevice: '3' });
    const stop = keepDictationSettings(deps);
    store.dispatch({ type: flip });
    store.dispatch({ type: flip });
    stop();
    await settle();
    const asked = { deviceIndex: '3', modelName: 'small', language: 'mr', task: 'translate' };
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['set_dictation_settings', { ...asked, pressEnter: false, typeAtStop: false, paste: false }],
      ['set_dictation_settings', { ...asked, ...typing }],
      ['set_dictation_settings', { ...asked, pressEnter: false, typeAtStop: false, paste: false }],
    ]);
  });

  test('the faster switch is sent as it flips, its key only while it is on', async () => {
    const { native, deps, store } = flowSetup({ modelName: 'small', language: 'mr', task: 'translate', selectedDevice: '3' });
    const stop = keepDictationSettings(deps);
    store.dispatch({ type: 'fasterLessExactToggled' });
    store.dispatch({ type: 'fasterLessExactToggled' });
    stop();
    await settle();
    const asked = { deviceIndex: '3', modelName: 'small', language: 'mr', task: 'translate', pressEnter: false,
      typeAtStop: false, paste: false };
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['set_dictation_settings', asked],
      ['set_dictation_settings', { ...asked, fasterLessExact: true }],
      ['set_dictation_settings', asked],
    ]);
  });

  test('the loop guard turned off is sent, and its return to on', async () => {
    const { native, deps, store } = flowSetup({ modelName: 'tiny', language: 'en', task: 'transcribe', selectedDevice: '1' });
    const stop = keepDictationSettings(deps);
    store.dispatch({ type: 'loopGuardToggled' });
    store.dispatch({ type: 'loopGuardToggled' });
    stop();
    await settle();
    const asked = { deviceIndex: '1', modelName: 'tiny', language: 'en', task: 'transcribe', pressEnter: false, typeAtStop: false, paste: false };
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['set_dictation_settings', asked],
      ['set_dictation_settings', { ...asked, loopGuard: false }],
      ['set_dictation_settings', asked],
    ]);
  });

  test('switches kept on from an earlier run are sent at once', async () => {
    const prefs = memoryPrefs({
      [KEYS.dictationPressEnter]: 'true', [KEYS.dictationTypeAtStop]: 'true', [KEYS.dictationPaste]: 'true',
    });
    const { native, deps } = flowSetup(initialState(prefs, false));
    keepDictationSettings(deps)();
    await settle();
    expect(native.calls.map((c) => c.args)).toEqual([
      { deviceIndex: 'default', modelName: 'base', language: 'en', task: 'transcribe', pressEnter: true, typeAtStop: true,
        paste: true },
    ]);
  });
});

describe('the dictation switches', () => {
  test.each([
    { name: 'off by default', stored: {}, on: false },
    { name: 'on when stored on', stored: { enter: 'true', atStop: 'true' }, on: true },
    { name: 'off for anything else stored', stored: { enter: 'yes', atStop: '1' }, on: false },
  ])('$name', ({ stored, on }) => {
    const values: Record<string, string> = {};
    if (stored.enter !== undefined) values[KEYS.dictationPressEnter] = stored.enter;
    if (stored.atStop !== undefined) values[KEYS.dictationTypeAtStop] = stored.atStop;
    if (stored.atStop !== undefined) values[KEYS.dictationPaste] = stored.atStop;
    const s = initialState(memoryPrefs(values), false);
    expect([s.dictationPressEnter, s.dictationTypeAtStop, s.dictationPaste]).toEqual([on, on, on]);
  });

  test('each flips alone and every flip is stored', () => {
    const prefs = memoryPrefs();
    const store = createStore(initialState(prefs, false));
    const stop = keepStored(store, prefs);
    const seen = () => [store.getState().dictationPressEnter, store.getState().dictationTypeAtStop,
      store.getState().dictationPaste, prefs.values[KEYS.dictationPressEnter],
      prefs.values[KEYS.dictationTypeAtStop], prefs.values[KEYS.dictationPaste]];
    expect(seen()).toEqual([false, false, false, 'false', 'false', 'false']);
    store.dispatch({ type: 'dictationPressEnterToggled' });
    expect(seen()).toEqual([true, false, false, 'true', 'false', 'false']);
    store.dispatch({ type: 'dictationTypeAtStopToggled' });
    expect(seen()).toEqual([true, true, false, 'true', 'true', 'false']);
    store.dispatch({ type: 'dictationPasteToggled' });
    expect(seen()).toEqual([true, true, true, 'true', 'true', 'true']);
    store.dispatch({ type: 'dictationPressEnterToggled' });
    expect(seen()).toEqual([false, true, true, 'false', 'true', 'true']);
    stop();
  });
});
