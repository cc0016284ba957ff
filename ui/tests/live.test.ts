import { describe, expect, test } from 'vitest';
import type { NativeEvents } from '../src/core/commands.gen';
import { listenToNative } from '../src/flows/listen';
import { liveTextHeard, toggleLiveMode } from '../src/flows/live';
import { startRecording, stopRecording } from '../src/flows/transcription';
import { KEYS, initialState } from '../src/state/preferences';
import { reducer, type Action } from '../src/state/reducer';
import { flowSetup, freshState, memoryPrefs, settle } from './support';

const heard = (committed: string, tail: string, behind = false): Action => ({
  type: 'liveTextHeard', text: { committed, tail, behind },
});

describe('live text in the state', () => {
  test.each<{ name: string; actions: Action[]; live: { committed: string; tail: string; behind: boolean } | null }>([
    { name: 'heard while recording', actions: [{ type: 'recordingStarted' }, heard('so', ' far')],
      live: { committed: 'so', tail: ' far', behind: false } },
    { name: 'the latest report wins', actions: [{ type: 'recordingStarted' }, heard('', 'so'), heard('so far', '', true)],
      live: { committed: 'so far', tail: '', behind: true } },
    { name: 'ignored when no recording runs', actions: [heard('late', '')], live: null },
    { name: 'kept from the stop until the result lands', actions: [{ type: 'recordingStarted' }, heard('a', ' b'), { type: 'recordingStopped' }],
      live: { committed: 'a', tail: ' b', behind: false } },
    { name: 'a report after the stop is dropped', actions: [{ type: 'recordingStarted' }, heard('a', ''), { type: 'recordingStopped' }, heard('a b', '')],
      live: { committed: 'a', tail: '', behind: false } },
    { name: 'cleared when the result lands',
      actions: [{ type: 'recordingStarted' }, heard('a', ''), { type: 'recordingStopped' },
        { type: 'textArrived', text: 'a b', began: { appendMode: true, transcript: '' }, stamp: { id: '1', timestamp: 't' } }],
      live: null },
    { name: 'cleared when the transcription ends without text',
      actions: [{ type: 'recordingStarted' }, heard('a', ''), { type: 'recordingStopped' }, { type: 'processingEnded' }], live: null },
    { name: 'a new recording starts with none',
      actions: [{ type: 'recordingStarted' }, heard('a', ''), { type: 'recordingStopped' }, { type: 'recordingStarted' }], live: null },
    { name: 'the previous result landing keeps the new recording\'s',
      actions: [{ type: 'recordingStarted' }, { type: 'recordingStopped' }, { type: 'recordingStarted' }, heard('new', ''),
        { type: 'textArrived', text: 'old', began: { appendMode: true, transcript: '' }, stamp: { id: '1', timestamp: 't' } }],
      live: { committed: 'new', tail: '', behind: false } },
  ])('$name', ({ actions, live }) => {
    expect(actions.reduce(reducer, freshState()).live).toEqual(live);
  });
});

describe('the Live switch', () => {
  test.each<{ name: string; stored: Record<string, string>; on: boolean }>([
    { name: 'off by default', stored: {}, on: false },
    { name: 'on when stored on', stored: { [KEYS.liveMode]: 'true' }, on: true },
    { name: 'off for anything else stored', stored: { [KEYS.liveMode]: 'yes' }, on: false },
  ])('$name', ({ stored, on }) => {
    expect(initialState(memoryPrefs(stored), false).liveMode).toBe(on);
  });

  test('each flip is stored', () => {
    const { deps, state } = flowSetup();
    const prefs = memoryPrefs();
    toggleLiveMode(deps, prefs);
    expect(state().liveMode).toBe(true);
    expect(prefs.values[KEYS.liveMode]).toBe('true');
    toggleLiveMode(deps, prefs);
    expect(state().liveMode).toBe(false);
    expect(prefs.values[KEYS.liveMode]).toBe('false');
  });
});

describe('a live recording', () => {
  // Live text skips what has no speech whatever the setting for files; the guard follows the page.
  test.each([
    { loopGuard: true, skipSilence: true, extra: {} },
    { loopGuard: false, skipSilence: false, extra: { loopGuard: false } },
  ])('starts with the loop guard as set (guard: $loopGuard, skip: $skipSilence)', async ({ loopGuard, skipSilence, extra }) => {
    const { native, deps } = flowSetup({ liveMode: true, modelName: 'small', language: 'hi', task: 'translate', loopGuard, skipSilence });
    void startRecording(deps);
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['start_live_recording', { deviceIndex: 'default', modelName: 'small', language: 'hi', task: 'translate', ...extra }],
    ]);
  });

  test('starts with what a stop would send, shows text as it comes and lands like any recording', async () => {
    const { native, deps, store, state, send, clipboard } = flowSetup({
      transcript: 'log', liveMode: true, modelName: 'small', language: 'hi', task: 'translate', autoCopy: true,
    });
    store.dispatch({ type: 'deviceChosen', device: '2' });
    const stopListening = listenToNative(deps);
    const start = startRecording(deps);
    expect(native.calls[0]).toMatchObject({
      name: 'start_live_recording', args: { deviceIndex: '2', modelName: 'small', language: 'hi', task: 'translate' },
    });
    native.answer('start_live_recording', 'Recording started');
    await start;
    expect(state().status).toEqual({ text: 'Recording with live transcription (Native System Capture)...', type: 'info' });

    send('live-text', { committed: 'hello', tail: ' wor', behind: false });
    expect(state().live).toEqual({ committed: 'hello', tail: ' wor', behind: false });
    expect(state().transcript).toBe('log');

    const stop = stopRecording(deps);
    expect(native.calls[1]).toMatchObject({ name: 'stop_native_recording', args: { modelName: 'small', language: 'hi', task: 'translate' } });
    native.answer('stop_native_recording', '{"text":"hello world","language":"hi"}');
    await stop;
    expect(state().transcript).toBe('log\nhello world');
    expect(state().status).toEqual({ text: 'Native voice transcription complete.', type: 'success' });
    expect(clipboard.writes).toEqual(['hello world']);
    expect(state().live).toBeNull();
    stopListening();
  });

  test.each([
    { fasterLessExact: false, extra: {} },
    { fasterLessExact: true, extra: { fasterLessExact: true } },
  ])('asks for the faster compute type only when switched on: $fasterLessExact', async ({ fasterLessExact, extra }) => {
    const { native, deps } = flowSetup({ liveMode: true, modelName: 'tiny', language: 'en', task: 'transcribe', fasterLessExact });
    const start = startRecording(deps);
    expect([native.calls[0].name, native.calls[0].args]).toEqual([
      'start_live_recording', { deviceIndex: 'default', modelName: 'tiny', language: 'en', task: 'transcribe', ...extra },
    ]);
    native.answer('start_live_recording', 'Recording started');
    await start;
  });

  test.each<{ name: string; detail: unknown }>([
    { name: 'committed not text', detail: { committed: 3, tail: '', behind: false } },
    { name: 'tail missing', detail: { committed: 'a', behind: false } },
    { name: 'behind not a boolean', detail: { committed: 'a', tail: '', behind: 'yes' } },
  ])('a report with $name is dropped', async ({ detail }) => {
    const { deps, store, state } = flowSetup();
    store.dispatch({ type: 'recordingStarted' });
    liveTextHeard(deps, detail as NativeEvents['live-text']);
    await settle();
    expect(state().live).toBeNull();
  });

  test('with the switch off a recording starts as before', async () => {
    const { native, deps } = flowSetup({ liveMode: false });
    const start = startRecording(deps);
    expect(native.names()).toEqual(['start_native_recording']);
    native.answer('start_native_recording', 'Recording started');
    await start;
  });
});
