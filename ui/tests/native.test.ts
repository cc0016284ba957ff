import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { SIMULATED_DEVICES, callNative, isNativeBridgePresent, nativeCommands, type CommandName } from '../src/core/native';

type Global = { window?: unknown };
const g = globalThis as Global;

afterEach(() => {
  delete g.window;
  vi.useRealTimers();
});

test('the bridge is looked for anew on every call', () => {
  expect(isNativeBridgePresent()).toBe(false);
  g.window = {};
  expect(isNativeBridgePresent()).toBe(false);
  g.window = { __LUMARO_BRIDGE__: { invoke: () => Promise.resolve(null) } };
  expect(isNativeBridgePresent()).toBe(true);
});

describe('native mode', () => {
  let invoke: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    invoke = vi.fn();
    g.window = { __LUMARO_BRIDGE__: { invoke } };
  });

  test('hands name and arguments over and passes the answer through unparsed', async () => {
    invoke.mockResolvedValue('{"text":"hi"}');
    await expect(callNative('stop_native_recording', { modelName: 'base', language: 'en', task: 'transcribe' })).resolves.toBe('{"text":"hi"}');
    expect(invoke).toHaveBeenCalledWith('stop_native_recording', { modelName: 'base', language: 'en', task: 'transcribe' });
  });

  test('no arguments become an empty object', async () => {
    invoke.mockResolvedValue(true);
    await expect(callNative('check_tts_availability')).resolves.toBe(true);
    expect(invoke).toHaveBeenCalledWith('check_tts_availability', {});
  });

  test('saveTextFile sends the suggested name and the text, and resolves with the saved path', async () => {
    invoke.mockResolvedValue('/home/someone/talk.srt');
    await expect(nativeCommands(callNative).saveTextFile('talk.srt', '1\nhi\n')).resolves.toBe('/home/someone/talk.srt');
    expect(invoke).toHaveBeenCalledWith('save_text_file', { suggestedName: 'talk.srt', text: '1\nhi\n' });
  });

  test('a failure rejects with the message string itself', async () => {
    invoke.mockRejectedValue('Command nope not found');
    await expect(callNative('stop_speak')).rejects.toBe('Command nope not found');
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});

describe('simulation mode', () => {
  test('the device list answers at once with the three devices', async () => {
    const answer = JSON.parse((await callNative('list_audio_devices')) as string);
    expect(answer).toEqual({ devices: SIMULATED_DEVICES });
    expect(SIMULATED_DEVICES.map((d) => d.name)).toEqual([
      'Default System Microphone', 'USB Audio Device - Mic Input', 'Built-in Audio Analog Stereo',
    ]);
  });

  test('dialogs answer at once as when cancelled', async () => {
    await expect(callNative('save_text_file', { suggestedName: 'a.txt', text: 'a' })).resolves.toBe('');
    await expect(callNative('choose_audio_files')).resolves.toBe('[]');
  });

  test.each<CommandName>(['transcribe_audio_base64', 'stop_native_recording'])(
    '%s succeeds after 2000 ms with the simulated text',
    async (name) => {
      vi.useFakeTimers();
      let answer: unknown;
      void callNative(name, {}).then((a) => (answer = a));
      await vi.advanceTimersByTimeAsync(1999);
      expect(answer).toBeUndefined();
      await vi.advanceTimersByTimeAsync(1);
      const parsed = JSON.parse(answer as string);
      expect(parsed.language).toBe('en');
      const [first, second] = parsed.text.split('\n');
      expect(first).toBe('[Web Simulation Mode]');
      expect(second.startsWith('This is a simulated transcription.')).toBe(true);
      expect(parsed.text.split('\n')).toHaveLength(2);
      // Each segment's words stand in the text, in order, so the timed view finds them.
      let from = 0;
      for (const segment of parsed.segments as Array<{ start: number; end: number; text: string }>) {
        const at = parsed.text.indexOf(segment.text.trim(), from);
        expect(at).toBeGreaterThanOrEqual(from);
        from = at + segment.text.trim().length;
      }
      expect(parsed.segments).toHaveLength(3);
    },
  );

  // What a recorder or a speech program does takes its time, then succeeds with the command's own reply.
  test.each<{ name: CommandName; reply: unknown }>([
    { name: 'start_native_recording', reply: 'Recording started' },
    { name: 'start_live_recording', reply: 'Recording started' },
    { name: 'speak_text', reply: null },
    { name: 'stop_speak', reply: null },
    { name: 'open_model_folder', reply: null },
  ])('$name succeeds after 2000 ms with $reply', async ({ name, reply }) => {
    vi.useFakeTimers();
    let answer: unknown = 'pending';
    void callNative(name, {}).then((a) => (answer = a));
    await vi.advanceTimersByTimeAsync(1999);
    expect(answer).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(answer).toBe(reply);
  });
});

describe('typed wrappers', () => {
  beforeEach(() => {
    g.window = { __LUMARO_BRIDGE__: { invoke: (name: string) => Promise.resolve(name === 'delete_model' ? '{"freedBytes":7}' : '{"devices":[{"index":"0"}]}') } };
  });

  test('resolve with the reply read', async () => {
    await expect(nativeCommands(callNative).deleteModel('base')).resolves.toEqual({ freedBytes: 7 });
  });

  test('reject with what the reader found wrong', async () => {
    await expect(nativeCommands(callNative).listAudioDevices()).rejects.toThrow(
      'Unexpected answer from the native side to list_audio_devices: the reply.devices[0].index is the text "0", expected a whole number',
    );
  });
});
