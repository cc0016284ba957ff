import { describe, expect, test } from 'vitest';
import { openAudioFile, startRecording, stopRecording, toggleRecording } from '../src/flows/transcription';
import { READY_MESSAGE } from '../src/state/rules';
import type { NativeValue } from '../src/core/native';
import { listenToNative } from '../src/flows/listen';
import { flowSetup, settle, isOpen, shownMessage } from './support';

const DATA_URL = 'data:audio/wav;base64,UklGRg==';
const file = (name = 'talk.wav') => new File([new Uint8Array([1, 2, 3])], name, { type: 'audio/wav' });
const readFile = async () => DATA_URL;

type Outcome = { answer: NativeValue } | { failure: unknown };

interface Row {
  name: string;
  outcome: Outcome;
  transcript: string;
  status: { text: string | RegExp; type: string };
  message: { title: string; message: string | RegExp } | null;
}

function settleCall(native: ReturnType<typeof flowSetup>['native'], command: 'transcribe_audio_base64' | 'stop_native_recording', outcome: Outcome) {
  if ('answer' in outcome) native.answer(command, outcome.answer);
  else native.fail(command, outcome.failure);
}

describe('openAudioFile', () => {
  const rows: Row[] = [
    { name: 'text replaces the ready message', outcome: { answer: '{"text":"hello","language":"en"}' }, transcript: 'hello',
      status: { text: 'Successfully transcribed: talk.wav', type: 'success' }, message: null },
    { name: 'an error member', outcome: { answer: '{"error":"model exploded"}' }, transcript: READY_MESSAGE,
      status: { text: 'Whisper Error: model exploded', type: 'error' }, message: { title: 'Transcription Failed', message: 'model exploded' } },
    { name: 'an error wins over text', outcome: { answer: '{"error":"bad","text":"hi"}' }, transcript: READY_MESSAGE,
      status: { text: 'Whisper Error: bad', type: 'error' }, message: { title: 'Transcription Failed', message: 'bad' } },
    { name: 'an empty error counts as success', outcome: { answer: '{"error":"","text":"fine"}' }, transcript: 'fine',
      status: { text: 'Successfully transcribed: talk.wav', type: 'success' }, message: null },
    { name: 'a rejected call', outcome: { failure: 'Failed to write request to daemon: Broken pipe (os error 32)' }, transcript: READY_MESSAGE,
      status: { text: 'Error: Failed to write request to daemon: Broken pipe (os error 32)', type: 'error' },
      message: { title: 'Error', message: 'Failed to write request to daemon: Broken pipe (os error 32)' } },
    { name: 'an answer that is not JSON', outcome: { answer: 'Traceback (most recent call last)' }, transcript: READY_MESSAGE,
      status: { text: /^Error: SyntaxError/, type: 'error' }, message: { title: 'Error', message: /^SyntaxError/ } },
    { name: 'JSON that is not an object', outcome: { answer: 'null' }, transcript: READY_MESSAGE,
      status: { text: /^Error: /, type: 'error' }, message: { title: 'Error', message: /Unexpected answer/ } },
  ];

  test.each(rows)('$name', async ({ outcome, transcript, status, message }) => {
    const { native, deps, state } = flowSetup({ modelName: 'small.en', language: 'hi', task: 'translate' });
    const flow = openAudioFile(deps, file(), readFile);
    expect(state().activity.processing).toBe(true);
    await settle();
    expect(state().status.text).toBe("Transcribing file using Whisper 'small.en' model... This may take a moment.");
    expect(native.calls[0].args).toEqual({ audioBase64: DATA_URL, modelName: 'small.en', language: 'hi', task: 'translate' });
    settleCall(native, 'transcribe_audio_base64', outcome);
    await flow;
    expect(state().transcript).toBe(transcript);
    expect(state().status.type).toBe(status.type);
    expect(state().status.text).toMatch(status.text);
    expect(state().activity.processing).toBe(false);
    if (message) {
      expect(isOpen(state(), 'message')).toBe(true);
      expect(shownMessage(state())?.title).toBe(message.title);
      expect(shownMessage(state())?.message).toMatch(message.message);
    } else {
      expect(isOpen(state(), 'message')).toBe(false);
    }
  });

  test('no file chosen does nothing', async () => {
    const { native, deps, state } = flowSetup();
    await openAudioFile(deps, undefined, readFile);
    expect(native.calls).toEqual([]);
    expect(state().status.text).toBe('Lumaro Rorev online.');
  });

  test('a file that cannot be read is reported and nothing is sent', async () => {
    const { native, deps, state } = flowSetup();
    await openAudioFile(deps, file('gone.mp3'), () => Promise.reject(new Error('NotReadableError')));
    expect(native.calls).toEqual([]);
    expect(state().status).toEqual({ text: 'Error: Error: NotReadableError', type: 'error' });
    expect(state().activity.processing).toBe(false);
  });

  test('the status names the file while it is read', () => {
    const { deps, state } = flowSetup();
    void openAudioFile(deps, file('voice memo.ogg'), () => new Promise(() => undefined));
    expect(state().status).toEqual({ text: 'Reading audio file: voice memo.ogg...', type: 'info' });
  });

  test('an answer without text in append mode adds one line feed; in replace mode it empties', async () => {
    for (const [appendMode, expected] of [[true, 'log\n'], [false, '']] as const) {
      const { native, deps, state } = flowSetup({ transcript: 'log', appendMode });
      const flow = openAudioFile(deps, file(), readFile);
      await settle();
      native.answer('transcribe_audio_base64', '{"language":"en"}');
      await flow;
      expect(state().transcript).toBe(expected);
    }
  });
});

test('text arriving during a reading ends it and stops it on the native side', async () => {
  const { native, deps, store, state } = flowSetup({ transcript: 'log' });
  store.dispatch({ type: 'speakingStarted' });
  const flow = openAudioFile(deps, file(), readFile);
  await settle();
  native.answer('transcribe_audio_base64', '{"text":"new"}');
  await flow;
  expect(native.names()).toEqual(['transcribe_audio_base64', 'stop_speak']);
  expect(state().activity.speaking).toBe(false);
});

describe('the append rule across a running transcription', () => {
  test.each([
    { name: 'text typed meanwhile stays above', start: 'A', typed: 'A and more', expected: 'A and more\nnew' },
    { name: 'began with the ready message: typed text is replaced', start: READY_MESSAGE, typed: 'typed', expected: 'new' },
  ])('$name', async ({ start, typed, expected }) => {
    const { native, deps, store, state } = flowSetup({ transcript: start });
    const flow = openAudioFile(deps, file(), readFile);
    await settle();
    store.dispatch({ type: 'transcriptTyped', text: typed });
    native.answer('transcribe_audio_base64', '{"text":"new"}');
    await flow;
    expect(state().transcript).toBe(expected);
  });

  test('settings changed meanwhile apply only to later flows', async () => {
    const { native, deps, store, state, clipboard } = flowSetup({ transcript: 'A', autoCopy: true });
    const flow = openAudioFile(deps, file(), readFile);
    await settle();
    store.dispatch({ type: 'appendModeToggled' });
    store.dispatch({ type: 'autoCopyToggled' });
    store.dispatch({ type: 'modelChosen', model: 'large' });
    native.answer('transcribe_audio_base64', '{"text":"B"}');
    await flow;
    expect(state().transcript).toBe('A\nB');
    expect(clipboard.writes).toEqual(['B']);
    expect(native.calls[0].args.modelName).toBe('base');
  });

  test('two files: the first to finish clears the processing flag, each applies in completion order', async () => {
    const { native, deps, state } = flowSetup({ transcript: 'log' });
    const first = openAudioFile(deps, file('one.wav'), readFile);
    const second = openAudioFile(deps, file('two.wav'), readFile);
    await settle();
    native.calls[1].resolve('{"text":"two"}');
    native.calls[1].settled = true;
    await second;
    expect(state().activity.processing).toBe(false);
    expect(state().transcript).toBe('log\ntwo');
    native.answer('transcribe_audio_base64', '{"text":"one"}');
    await first;
    expect(state().transcript).toBe('log\ntwo\none');
    expect(state().status.text).toBe('Successfully transcribed: one.wav');
  });
});

test('replace mode: the text replaced goes to the deleted history, stamped, and auto-copy still reports', async () => {
  const { native, deps, state } = flowSetup({ transcript: 'typed by hand', appendMode: false, autoCopy: true });
  const flow = openAudioFile(deps, file(), readFile);
  await settle();
  native.answer('transcribe_audio_base64', '{"text":"spoken"}');
  await flow;
  expect(state().transcript).toBe('spoken');
  const [entry] = state().deletedHistory;
  expect(entry.text).toBe('typed by hand');
  expect(entry.id).toMatch(/^[0-9a-z]{1,7}$/);
  expect(entry.timestamp).toMatch(/\d\d\D\d\d\D\d\d/);
  expect(state().toast?.message).toBe('Auto-copied to clipboard!');
});

describe('auto-copy', () => {
  test.each([
    { name: 'copies the new text alone', refuse: false, toast: { message: 'Auto-copied to clipboard!', type: 'success' } },
    { name: 'a refused write shows only the error toast', refuse: true, toast: { message: 'Auto-copy failed', type: 'error' } },
  ])('$name', async ({ refuse, toast }) => {
    const { native, deps, state, clipboard } = flowSetup({ transcript: 'old', autoCopy: true });
    clipboard.refuse = refuse;
    const flow = openAudioFile(deps, file(), readFile);
    await settle();
    native.answer('transcribe_audio_base64', '{"text":"fresh"}');
    await flow;
    expect(state().transcript).toBe('old\nfresh');
    expect(clipboard.writeText).toHaveBeenCalledWith('fresh');
    expect(state().toast).toMatchObject(toast);
    expect(state().status.type).toBe('success');
  });

  test('an empty new text is copied too', async () => {
    const { native, deps, clipboard } = flowSetup({ autoCopy: true });
    const flow = openAudioFile(deps, file(), readFile);
    await settle();
    native.answer('transcribe_audio_base64', '{"text":""}');
    await flow;
    expect(clipboard.writes).toEqual(['']);
  });

  test('off: nothing is written', async () => {
    const { native, deps, clipboard, state } = flowSetup();
    const flow = openAudioFile(deps, file(), readFile);
    await settle();
    native.answer('transcribe_audio_base64', '{"text":"x"}');
    await flow;
    expect(clipboard.writeText).not.toHaveBeenCalled();
    expect(state().toast).toBeNull();
  });
});

describe('recording', () => {
  test('start sends the device as text and turns recording on only after success', async () => {
    const { native, deps, store, state } = flowSetup();
    store.dispatch({ type: 'deviceChosen', device: '0' });
    const flow = startRecording(deps);
    expect(state().status).toEqual({ text: 'Initializing native audio device (Index: 0)...', type: 'info' });
    expect(native.calls[0]).toMatchObject({ name: 'start_native_recording', args: { deviceIndex: '0' } });
    expect(state().activity.recording).toBeNull();
    native.answer('start_native_recording', 'Recording started');
    await flow;
    expect(state().activity.recording).toEqual({ seconds: 0 });
    expect(state().status).toEqual({ text: 'Recording audio from microphone (Native System Capture)...', type: 'info' });
  });

  test.each([
    { name: 'plain, answered', liveMode: false, command: 'start_native_recording' as const, ok: true },
    { name: 'plain, refused', liveMode: false, command: 'start_native_recording' as const, ok: false },
    { name: 'live, answered', liveMode: true, command: 'start_live_recording' as const, ok: true },
    { name: 'live, refused', liveMode: true, command: 'start_live_recording' as const, ok: false },
  ])('Record says it is starting until the recorder answers ($name), and a second press starts nothing', async ({ liveMode, command, ok }) => {
    const { native, deps, state } = flowSetup({ liveMode });
    const flow = startRecording(deps);
    expect(state().activity).toMatchObject({ starting: true, recording: null });
    await startRecording(deps);
    expect(native.names()).toEqual([command]);
    if (ok) native.answer(command, 'Recording started');
    else native.fail(command, 'Failed to start recorder: No such device (os error 19)');
    await flow;
    expect(state().activity).toMatchObject({ starting: false, recording: ok ? { seconds: 0 } : null });
    // Once answered, Record works again.
    if (!ok) {
      void startRecording(deps);
      expect(native.names()).toEqual([command, command]);
    }
  });

  test('a failed start shows the five-line microphone message', async () => {
    const { native, deps, state } = flowSetup();
    const flow = startRecording(deps);
    native.fail('start_native_recording', 'Failed to start recorder: No such file or directory (os error 2)');
    await flow;
    expect(state().activity.recording).toBeNull();
    expect(state().status).toEqual({ text: 'Audio device error: Failed to start recorder: No such file or directory (os error 2)', type: 'error' });
    expect(shownMessage(state())).toEqual({
      title: 'Microphone Error',
      message:
        'Could not access native microphone. \n\nDetails: Failed to start recorder: No such file or directory (os error 2)\n\n' +
        'Make sure the input device is connected and PyAudio is working in the environment.',
    });
  });

  test('stop does nothing unless recording', async () => {
    const { native, deps, state } = flowSetup();
    await stopRecording(deps);
    expect(native.calls).toEqual([]);
    expect(state().activity.processing).toBe(false);
  });

  const stopRows: Row[] = [
    { name: 'text', outcome: { answer: '{"text":"spoken words"}' }, transcript: 'log\nspoken words',
      status: { text: 'Native voice transcription complete.', type: 'success' }, message: null },
    { name: 'an error member', outcome: { answer: '{"error":"No audio recorded"}' }, transcript: 'log',
      status: { text: 'Whisper Error: No audio recorded', type: 'error' }, message: { title: 'Transcription Failed', message: 'No audio recorded' } },
    { name: 'a rejected call', outcome: { failure: 'No active recording' }, transcript: 'log',
      status: { text: 'Transcription Error: No active recording', type: 'error' }, message: { title: 'Inference Error', message: 'No active recording' } },
    { name: 'an answer that is not JSON', outcome: { answer: '<html>' }, transcript: 'log',
      status: { text: /^Transcription Error: SyntaxError/, type: 'error' }, message: { title: 'Inference Error', message: /^SyntaxError/ } },
  ];

  test.each(stopRows)('stop with $name', async ({ outcome, transcript, status, message }) => {
    const { native, deps, store, state } = flowSetup({ transcript: 'log', language: 'mr', task: 'translate' });
    store.dispatch({ type: 'recordingStarted' });
    const flow = stopRecording(deps);
    expect(state().activity).toMatchObject({ recording: null, processing: true });
    expect(state().status.text).toBe('Finishing recording and running Whisper transcription...');
    expect(native.calls[0].args).toEqual({ modelName: 'base', language: 'mr', task: 'translate' });
    settleCall(native, 'stop_native_recording', outcome);
    await flow;
    expect(state().transcript).toBe(transcript);
    expect(state().status.type).toBe(status.type);
    expect(state().status.text).toMatch(status.text);
    expect(state().activity.processing).toBe(false);
    expect(isOpen(state(), 'message')).toBe(message !== null);
    if (message) {
      expect(shownMessage(state())?.title).toBe(message.title);
      expect(shownMessage(state())?.message).toMatch(message.message);
    }
  });

  test('a new recording can start while the previous one is still transcribed', async () => {
    const { native, deps, store, state } = flowSetup({ transcript: 'log' });
    store.dispatch({ type: 'recordingStarted' });
    const stop = stopRecording(deps);
    const start = startRecording(deps);
    native.answer('start_native_recording', 'Recording started');
    await start;
    expect(state().activity).toMatchObject({ recording: { seconds: 0 }, processing: true });
    native.answer('stop_native_recording', '{"text":"first take"}');
    await stop;
    expect(state()).toMatchObject({ activity: { recording: { seconds: 0 }, processing: false }, transcript: 'log\nfirst take' });
  });

  test('a file chosen while recording is appended and the recording goes on', async () => {
    const { native, deps, store, state } = flowSetup({ transcript: 'log' });
    store.dispatch({ type: 'recordingStarted' });
    const flow = openAudioFile(deps, file(), readFile);
    await settle();
    native.answer('transcribe_audio_base64', '{"text":"from file"}');
    await flow;
    expect(state()).toMatchObject({ activity: { recording: { seconds: 0 } }, transcript: 'log\nfrom file' });
    const stop = stopRecording(deps);
    native.answer('stop_native_recording', '{"text":"from mic"}');
    await stop;
    expect(state().transcript).toBe('log\nfrom file\nfrom mic');
  });

  test('one key starts a recording, and stops it once it runs', async () => {
    const { native, deps, state } = flowSetup({ transcript: 'log' });
    const start = toggleRecording(deps);
    native.answer('start_native_recording', 'Recording started');
    await start;
    expect(state().activity.recording).toEqual({ seconds: 0 });
    const stop = toggleRecording(deps);
    expect(native.names()).toEqual(['start_native_recording', 'stop_native_recording']);
    native.answer('stop_native_recording', '{"text":"spoken"}');
    await stop;
    expect(state()).toMatchObject({ activity: { recording: null }, transcript: 'log\nspoken' });
  });
});

describe('the recorder ending by itself', () => {
  async function recording(overrides = {}) {
    const setup = flowSetup({ transcript: 'log', ...overrides });
    listenToNative(setup.deps);
    const start = startRecording(setup.deps);
    setup.native.answer('start_native_recording', 'Recording started');
    await start;
    setup.store.dispatch({ type: 'clockTicked' });
    return setup;
  }

  test.each([
    { name: 'a reason', reason: 'input device unplugged', shown: 'Recording stopped: input device unplugged' },
    { name: 'no reason', reason: ' ', shown: 'Recording stopped: the recorder ended' },
  ])('with $name: the clock stops, the user is told, and the capture is transcribed', async ({ reason, shown }) => {
    const { native, send, state } = await recording({ language: 'hi' });
    send('recording-ended', { reason });
    expect(state().activity).toMatchObject({ recording: null, processing: true });
    expect(isOpen(state(), 'message')).toBe(true);
    expect(shownMessage(state())).toEqual({ title: 'Recording Stopped', message: shown });
    expect(native.names()).toEqual(['start_native_recording', 'stop_native_recording']);
    expect(native.calls[1].args).toEqual({ modelName: 'base', language: 'hi', task: 'transcribe' });
    native.answer('stop_native_recording', '{"text":"what was captured"}');
    await settle();
    expect(state().transcript).toBe('log\nwhat was captured');
    expect(state().status).toEqual({ text: 'Native voice transcription complete.', type: 'success' });
  });

  test('after Stop, or with no recording, the event changes nothing', async () => {
    const { native, deps, send, state } = await recording();
    const stop = stopRecording(deps);
    send('recording-ended', { reason: 'exited with status 0' });
    native.answer('stop_native_recording', '{"text":"once"}');
    await stop;
    send('recording-ended', { reason: 'exited with status 0' });
    expect(native.names()).toEqual(['start_native_recording', 'stop_native_recording']);
    expect(isOpen(state(), 'message')).toBe(false);
    expect(state().transcript).toBe('log\nonce');
  });
});

describe('closing the window during a recording', () => {
  test('"Stop and Transcribe" stops the recording as Stop does, once', async () => {
    const { native, deps, send, state } = flowSetup({ transcript: 'log' });
    listenToNative(deps);
    const start = startRecording(deps);
    native.answer('start_native_recording', 'Recording started');
    await start;
    send('stop-recording', {});
    // A second request while the first is being transcribed changes nothing.
    send('stop-recording', {});
    expect(native.names()).toEqual(['start_native_recording', 'stop_native_recording']);
    native.answer('stop_native_recording', '{"text":"the whole take"}');
    await settle();
    expect(state().transcript).toBe('log\nthe whole take');
    expect(isOpen(state(), 'message')).toBe(false);
  });

  test('with no recording running the request is ignored', async () => {
    const { native, deps, send } = flowSetup();
    listenToNative(deps);
    send('stop-recording', {});
    await settle();
    expect(native.names()).toEqual([]);
  });
});

describe('the server moving the recording', () => {
  test.each([
    { name: 'a name', source: 'Computer sound (Headphones)', shown: 'The sound server moved the recording to Computer sound (Headphones); it goes on from there.' },
    { name: 'no name', source: ' ', shown: 'The sound server moved the recording to another input; it goes on from there.' },
  ])('with $name the user is told, and the recording goes on', async ({ source, shown }) => {
    const { native, deps, send, state } = flowSetup();
    listenToNative(deps);
    const start = startRecording(deps);
    native.answer('start_native_recording', 'Recording started');
    await start;
    send('recording-source-moved', { source });
    expect(state().status).toEqual({ text: shown, type: 'info' });
    expect(state().activity.recording).not.toBeNull();
    expect(native.names()).toEqual(['start_native_recording']);
  });

  test('with no recording running it is ignored', () => {
    const { deps, send, state } = flowSetup();
    listenToNative(deps);
    const before = state().status;
    send('recording-source-moved', { source: 'Headphones' });
    expect(state().status).toEqual(before);
  });
});

describe('the input level', () => {
  /** Level reports, each `ms` after the last, all with the same peak. */
  function levels(send: ReturnType<typeof flowSetup>['send'], clock: { t: number }, peakDb: number, count: number, ms = 100) {
    for (let i = 0; i < count; i++) {
      clock.t += ms;
      send('input-level', { rmsDb: peakDb - 6, peakDb });
    }
  }

  async function recording() {
    const setup = flowSetup();
    const clock = { t: 0 };
    listenToNative(setup.deps, () => clock.t);
    const start = startRecording(setup.deps);
    setup.native.answer('start_native_recording', 'Recording started');
    await start;
    return { ...setup, clock };
  }

  test('is kept while recording, floored at -120, and dropped unless both numbers are finite', async () => {
    const { send, state } = await recording();
    send('input-level', { rmsDb: -20.5, peakDb: -3 });
    expect(state().inputLevel).toEqual({ rmsDb: -20.5, peakDb: -3, quietSince: null, silent: false });
    send('input-level', { rmsDb: -300, peakDb: -Infinity });
    send('input-level', { rmsDb: Number.NaN, peakDb: -3 });
    send('input-level', { rmsDb: '-3', peakDb: -3 } as unknown as { rmsDb: number; peakDb: number });
    expect(state().inputLevel).toMatchObject({ rmsDb: -20.5, peakDb: -3 });
    send('input-level', { rmsDb: -300, peakDb: -150 });
    expect(state().inputLevel).toMatchObject({ rmsDb: -120, peakDb: -120 });
  });

  /** Runs of reports ten a second: [peak, first ms, last ms]. */
  test.each<{ name: string; runs: [number, number, number][]; silent: boolean }>([
    { name: '3 s below -60 dBFS', runs: [[-70, 0, 3000]], silent: true },
    { name: 'just under 3 s', runs: [[-70, 0, 2900]], silent: false },
    { name: 'exactly -60 is sound', runs: [[-60, 0, 4000]], silent: false },
    { name: 'sound coming back', runs: [[-120, 0, 4000], [-20, 4100, 4100]], silent: false },
    { name: 'quiet again counts from its start', runs: [[-120, 0, 2000], [-20, 2100, 2100], [-120, 2200, 5100]], silent: false },
    { name: 'quiet again for 3 s', runs: [[-120, 0, 2000], [-20, 2100, 2100], [-120, 2200, 5200]], silent: true },
  ])('$name: silent $silent', async ({ runs, silent }) => {
    const { send, state, clock } = await recording();
    for (const [peakDb, first, last] of runs) {
      for (clock.t = first; clock.t <= last; clock.t += 100) send('input-level', { rmsDb: peakDb - 6, peakDb });
    }
    expect(state().inputLevel?.silent).toBe(silent);
  });

  test('ignored without a recording, and forgotten when the recording ends and when a new one starts', async () => {
    const { send, state, native, deps, store, clock } = await recording();
    levels(send, clock, -90, 31);
    expect(state().inputLevel?.silent).toBe(true);
    const stop = stopRecording(deps);
    expect(state().inputLevel).toBeNull();
    levels(send, clock, -90, 5);
    expect(state().inputLevel).toBeNull();
    native.answer('stop_native_recording', '{"text":""}');
    await stop;
    store.dispatch({ type: 'inputLevelHeard', rmsDb: -1, peakDb: -1, at: 0 });
    expect(state().inputLevel).toBeNull();
    const start = startRecording(deps);
    native.answer('start_native_recording', 'Recording started');
    await start;
    expect(state().inputLevel).toBeNull();
  });
});
