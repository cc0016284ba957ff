import { describe, expect, test } from 'vitest';
import { keepDictationSettings } from '../src/flows/dictation';
import { listenToNative } from '../src/flows/listen';
import { flowSetup, settle } from './support';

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
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['set_dictation_settings', { deviceIndex: '2', modelName: 'tiny', language: 'hi', task: 'transcribe' }],
      ['set_dictation_settings', { deviceIndex: '2', modelName: 'tiny', language: 'hi', task: 'translate' }],
    ]);
  });
});
