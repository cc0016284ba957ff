import { describe, expect, test } from 'vitest';
import { clearTranscript, copyTranscript, restoreDeleted, toggleReadAloud, typeText } from '../src/flows/editor';
import { listenToNative } from '../src/flows/listen';
import type { FlowDeps } from '../src/flows/deps';
import { READY_MESSAGE } from '../src/state/rules';
import { flowSetup, settle } from './support';

describe('copyTranscript', () => {
  test.each([
    { name: 'the ready message', transcript: READY_MESSAGE },
    { name: 'typed text beginning "Ready."', transcript: 'Ready. Steady. Go.' },
    { name: 'an empty editor', transcript: '' },
  ])('$name: nothing to copy', async ({ transcript }) => {
    const { deps, state, clipboard } = flowSetup({ transcript });
    await copyTranscript(deps);
    expect(clipboard.writeText).not.toHaveBeenCalled();
    expect(state().toast).toMatchObject({ message: 'Nothing to copy!', type: 'error' });
  });

  test.each([
    { name: 'success', refuse: false, toast: 'Copied successfully!', status: { text: 'Copied transcription text to clipboard.', type: 'success' } },
    { name: 'a refused write', refuse: true, toast: 'Failed to copy', status: { text: 'Failed to copy: Error: Write permission denied.', type: 'error' } },
  ])('$name', async ({ refuse, toast, status }) => {
    const { deps, state, clipboard } = flowSetup({ transcript: 'line one\nline two' });
    clipboard.refuse = refuse;
    await copyTranscript(deps);
    expect(clipboard.writeText).toHaveBeenCalledWith('line one\nline two');
    expect(state().toast?.message).toBe(toast);
    expect(state().status).toEqual(status);
    expect(state().transcript).toBe('line one\nline two');
  });
});

test('clearTranscript stamps the entry with the time of day and a short id', () => {
  const { deps, state } = flowSetup({ transcript: 'to be cleared' });
  clearTranscript(deps, new Date(2026, 0, 1, 14, 5, 9), () => 0.5);
  const [entry] = state().deletedHistory;
  expect(entry.text).toBe('to be cleared');
  expect(entry.id).toMatch(/^[0-9a-z]{1,7}$/);
  expect(entry.timestamp).toMatch(/^(02|14)\D05\D09/);
});

describe('toggleReadAloud', () => {
  test.each([
    { name: 'the ready message', transcript: READY_MESSAGE },
    { name: 'an empty editor', transcript: '' },
  ])('with $name: nothing to read, nothing sent', async ({ transcript }) => {
    const { deps, state, native } = flowSetup({ transcript });
    await toggleReadAloud(deps, { start: 0, end: 0 });
    expect(native.calls).toEqual([]);
    expect(state().toast).toMatchObject({ message: 'Nothing to read!', type: 'error' });
  });

  test.each([
    { name: 'a selection', selection: { start: 6, end: 11 }, text: 'world', toast: 'Reading selected text...' },
    { name: 'a caret inside', selection: { start: 6, end: 6 }, text: 'world again', toast: 'Reading text from cursor...' },
    { name: 'the caret at the start', selection: { start: 0, end: 0 }, text: 'hello world again', toast: 'Reading full text...' },
    { name: 'no editor', selection: null, text: 'hello world again', toast: 'Reading full text...' },
  ])('reads $name', async ({ selection, text, toast }) => {
    const { deps, state, native } = flowSetup({ transcript: 'hello world again', language: 'hi', ttsGender: 'male', ttsRate: 1.5 });
    const flow = toggleReadAloud(deps, selection);
    expect(state().activity.speaking).toBe(true);
    expect(state().toast?.message).toBe(toast);
    expect(state().status).toEqual({ text: 'Reading text aloud natively...', type: 'success' });
    expect(native.calls[0]).toMatchObject({ name: 'speak_text', args: { text, language: 'hi', gender: 'male', rate: 1.5 } });
    native.answer('speak_text', null);
    await flow;
    expect(state().activity.speaking).toBe(true);
  });

  test.each([
    { name: 'at the very end', selection: { start: 8, end: 8 } },
    { name: 'before trailing blanks', selection: { start: 5, end: 5 } },
  ])('a caret $name reads the whole text', async ({ selection }) => {
    const { deps, state, native } = flowSetup({ transcript: 'hello  \n' });
    void toggleReadAloud(deps, selection);
    expect(native.calls[0]).toMatchObject({ name: 'speak_text', args: { text: 'hello  \n' } });
    expect(state().toast).toMatchObject({ message: 'Reading full text...', type: 'success' });
    expect(state().activity.speaking).toBe(true);
  });

  test('a selection of blanks finds nothing to read', async () => {
    const { deps, state, native } = flowSetup({ transcript: 'hello  \n' });
    await toggleReadAloud(deps, { start: 5, end: 7 });
    expect(native.calls).toEqual([]);
    expect(state().toast).toMatchObject({ message: 'No text to read at cursor!', type: 'error' });
    expect(state().activity.speaking).toBe(false);
  });

  test('a failed start turns speaking off again', async () => {
    const { deps, state, native } = flowSetup({ transcript: 'hello' });
    const flow = toggleReadAloud(deps, null);
    native.fail('speak_text', 'No speech program found');
    await flow;
    expect(state().activity.speaking).toBe(false);
    expect(state().status).toEqual({ text: 'Speech error: No speech program found', type: 'error' });
    expect(state().toast).toMatchObject({ message: 'Speech failed', type: 'error' });
  });

  test.each([
    { name: 'succeeds', fail: false, speaking: false, status: { text: 'Speech stopped.', type: 'info' }, toast: 'Speech stopped' },
    { name: 'fails', fail: true, speaking: true, status: { text: 'Failed to stop speech: pkill missing', type: 'error' }, toast: undefined },
  ])('stopping that $name', async ({ fail, speaking, status, toast }) => {
    const { deps, state, native, store } = flowSetup({ transcript: 'hello' });
    store.dispatch({ type: 'speakingStarted' });
    const flow = toggleReadAloud(deps, null);
    expect(native.calls[0].name).toBe('stop_speak');
    expect(native.calls[0].args).toEqual({});
    if (fail) native.fail('stop_speak', 'pkill missing');
    else native.answer('stop_speak', null);
    await flow;
    expect(state().activity.speaking).toBe(speaking);
    expect(state().status).toEqual(status);
    expect(state().toast?.message).toBe(toast);
  });
});

describe('a change of the text ends a reading', () => {
  test.each<{ name: string; change: (deps: FlowDeps) => void; speaking: boolean; stops: boolean }>([
    { name: 'typing while reading', change: (deps) => typeText(deps, 'hello!'), speaking: true, stops: true },
    { name: 'a restore while reading', change: (deps) => restoreDeleted(deps, 'old'), speaking: true, stops: true },
    { name: 'a clear while reading', change: (deps) => clearTranscript(deps), speaking: true, stops: true },
    { name: 'the same text typed again', change: (deps) => typeText(deps, 'hello'), speaking: true, stops: false },
    { name: 'typing while silent', change: (deps) => typeText(deps, 'hello!'), speaking: false, stops: false },
  ])('$name: stop_speak sent $stops', ({ change, speaking, stops }) => {
    const { deps, state, native, store } = flowSetup({ transcript: 'hello' });
    if (speaking) store.dispatch({ type: 'speakingStarted' });
    change(deps);
    expect(native.names()).toEqual(stops ? ['stop_speak'] : []);
    expect(state().activity.speaking).toBe(speaking && !stops);
  });

  test('a refused stop is not reported and the text stays as typed', async () => {
    const { deps, state, native, store } = flowSetup({ transcript: 'hello' });
    store.dispatch({ type: 'speakingStarted' });
    typeText(deps, 'hello there');
    native.fail('stop_speak', 'pkill missing');
    await settle();
    expect(state().status.text).toBe('Lumaro Rorev online.');
    expect(state().toast).toBeNull();
    expect(state().transcript).toBe('hello there');
  });
});

describe('the synthesizer ending', () => {
  test.each([
    { name: 'finished', detail: { ok: true, message: '' }, status: { text: 'Finished reading aloud.', type: 'info' }, toast: { message: 'Reading full text...', type: 'success' } },
    { name: 'failed', detail: { ok: false, message: 'espeak-ng exited with status 1' },
      status: { text: 'Speech error: espeak-ng exited with status 1', type: 'error' }, toast: { message: 'Speech failed', type: 'error' } },
    { name: 'failed without a message', detail: { ok: false, message: '' },
      status: { text: 'Speech error: the synthesizer failed', type: 'error' }, toast: { message: 'Speech failed', type: 'error' } },
  ])('$name: the button returns to Read Text Aloud', async ({ detail, status, toast }) => {
    const { deps, state, native, send } = flowSetup({ transcript: 'hello' });
    listenToNative(deps);
    const flow = toggleReadAloud(deps, null);
    native.answer('speak_text', null);
    await flow;
    send('speech-ended', detail);
    expect(state().activity.speaking).toBe(false);
    expect(state().status).toEqual(status);
    expect(state().toast).toMatchObject(toast);
    expect(native.names()).toEqual(['speak_text']);
  });

  test('the end of a reading the user already stopped is not reported', async () => {
    const { deps, state, native, send, store } = flowSetup({ transcript: 'hello' });
    listenToNative(deps);
    store.dispatch({ type: 'speakingStarted' });
    const flow = toggleReadAloud(deps, null);
    native.answer('stop_speak', null);
    await flow;
    send('speech-ended', { ok: false, message: 'killed by signal 15' });
    expect(state().status).toEqual({ text: 'Speech stopped.', type: 'info' });
    expect(state().toast?.message).toBe('Speech stopped');
  });

  test('once the page stops listening, events change nothing', () => {
    const { deps, state, send, store } = flowSetup({ transcript: 'hello' });
    const stop = listenToNative(deps);
    store.dispatch({ type: 'speakingStarted' });
    stop();
    send('speech-ended', { ok: false, message: 'late' });
    expect(state().activity.speaking).toBe(true);
  });
});
