import { describe, expect, test, vi } from 'vitest';
import { openAudioFile, stopRecording } from '../src/flows/transcription';
import { flowSetup, settle } from './support';

const REPLY = JSON.stringify({
  text: 'Hello world. Bye.',
  language: 'en',
  segments: [{ start: 0, end: 1.5, text: ' Hello world.' }, { start: 1.5, end: 2, text: ' Bye.' }],
});

test.each([
  { name: 'a timed reply to a file', answer: REPLY, segments: 2 },
  { name: 'a reply without segments', answer: '{"text":"Hello world. Bye.","language":"en"}', segments: 0 },
])('$name', async ({ answer, segments }) => {
  const { native, deps, state } = flowSetup();
  const flow = openAudioFile(deps, new File([new Uint8Array([1])], 'talk.final.mp3'), async () => 'data:,');
  await settle();
  native.answer('transcribe_audio_base64', answer);
  await flow;
  expect(state().transcript).toBe('Hello world. Bye.');
  if (segments === 0) {
    expect(state().timedLog).toEqual([]);
    return;
  }
  expect(state().timedLog).toEqual([{
    id: expect.stringMatching(/^[0-9a-z]+$/), baseName: 'talk.final', language: 'en', text: 'Hello world. Bye.',
    segments: [{ start: 0, end: 1.5, text: ' Hello world.' }, { start: 1.5, end: 2, text: ' Bye.' }],
    source: 'talk.final.mp3',
  }]);
});

test('a recording is named by when it was transcribed', async () => {
  vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 15, 14, 5, 9) });
  try {
    const { native, deps, state } = flowSetup({ activity: { recording: { seconds: 3 }, starting: false, processing: false, speaking: false } });
    const flow = stopRecording(deps);
    native.answer('stop_native_recording', REPLY);
    await settle();
    native.answer('keep_recording', '/data/recordings/recording-1.wav');
    await flow;
    expect(state().timedLog.map((b) => [b.baseName, b.source])).toEqual([['recording-2026-12-15_14-05-09', '/data/recordings/recording-1.wav']]);
  } finally {
    vi.useRealTimers();
  }
});

test('a recording that cannot be kept is still transcribed, without audio to play', async () => {
  const { native, deps, state } = flowSetup({ activity: { recording: { seconds: 3 }, starting: false, processing: false, speaking: false } });
  const flow = stopRecording(deps);
  native.answer('stop_native_recording', REPLY);
  await settle();
  native.fail('keep_recording', 'Cannot keep the recording for playback: No space left on device');
  await flow;
  expect(state().timedLog.map((b) => b.source)).toEqual([undefined]);
  expect(state().transcript).toBe('Hello world. Bye.');
});


describe('word timings', () => {
  test.each([
    { wordTimings: true, fasterLessExact: false, extra: { wordTimestamps: true } },
    { wordTimings: false, fasterLessExact: false, extra: {} },
    { wordTimings: false, fasterLessExact: true, extra: { fasterLessExact: true } },
    { wordTimings: true, fasterLessExact: true, extra: { wordTimestamps: true, fasterLessExact: true } },
  ])('asked for: $wordTimings, faster: $fasterLessExact', async ({ wordTimings, fasterLessExact, extra }) => {
    const { native, deps } = flowSetup({ wordTimings, fasterLessExact, activity: { recording: { seconds: 1 }, starting: false, processing: false, speaking: false } });
    void openAudioFile(deps, new File([new Uint8Array([1])], 'a.wav'), async () => 'data:,');
    await settle();
    void stopRecording(deps);
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['transcribe_audio_base64', { audioBase64: 'data:,', modelName: 'base', language: 'en', task: 'transcribe', ...extra }],
      ['stop_native_recording', { modelName: 'base', language: 'en', task: 'transcribe', ...extra }],
    ]);
  });

  test('words in the reply are kept with their segments', async () => {
    const { native, deps, state } = flowSetup({ wordTimings: true });
    const flow = openAudioFile(deps, new File([new Uint8Array([1])], 'a.wav'), async () => 'data:,');
    await settle();
    const words = [{ word: ' Hi', start: 0.1, end: 0.4, probability: 0.8 }];
    native.answer('transcribe_audio_base64', JSON.stringify({ text: 'Hi', segments: [{ start: 0, end: 0.5, text: ' Hi', words }] }));
    await flow;
    expect(state().timedLog[0].segments).toEqual([{ start: 0, end: 0.5, text: ' Hi', words }]);
  });
});
