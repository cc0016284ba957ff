import { afterEach, describe, expect, test, vi } from 'vitest';
import { REPLY_SHAPES, type CommandName } from '../src/core/commands.gen';
import { readReply, wireValue } from '../src/core/replies';
import { simulatedAnswers } from '../src/core/simulation';

afterEach(() => vi.useRealTimers());

describe('readReply gives what the command declares', () => {
  test.each<{ name: CommandName; value: unknown; read: unknown }>([
    { name: 'transcribe_local_file', value: '{"text":"hi","language":"en"}', read: { text: 'hi', language: 'en' } },
    // Which of `error` and `text` counts is the flow's business: both are read.
    { name: 'stop_native_recording', value: '{"error":"bad","text":"hi"}', read: { error: 'bad', text: 'hi' } },
    { name: 'transcribe_audio_base64', value: '{"error":null}', read: {} },
    {
      name: 'transcribe_audio_base64',
      value: '{"text":" a","segments":[{"start":-0.5,"end":1,"text":" a","words":[{"word":" a","start":0,"end":1,"probability":0.9}]}]}',
      read: { text: ' a', segments: [{ start: -0.5, end: 1, text: ' a', words: [{ word: ' a', start: 0, end: 1, probability: 0.9 }] }] },
    },
    { name: 'list_audio_devices', value: '{"devices":[{"index":1,"name":"Mic","extra":true}]}', read: { devices: [{ index: 1, name: 'Mic' }] } },
    { name: 'list_audio_devices', value: '{"devices":[],"error":"ignored"}', read: { devices: [], error: 'ignored' } },
    { name: 'choose_audio_files', value: '["/a.mp3","/b c.wav"]', read: ['/a.mp3', '/b c.wav'] },
    { name: 'take_opened_files', value: '[]', read: [] },
    { name: 'delete_model', value: '{"freedBytes":5070}', read: { freedBytes: 5070 } },
    {
      name: 'list_models',
      value: '{"folder":"/m","freeBytes":0,"models":[{"name":"tiny","label":"Tiny","sizeBytes":1,"installed":true,"present":true,"multilingual":true,"partialBytes":0,"downloading":false}]}',
      read: { folder: '/m', freeBytes: 0, models: [{ name: 'tiny', label: 'Tiny', sizeBytes: 1, installed: true, present: true, multilingual: true, partialBytes: 0, downloading: false }] },
    },
    { name: 'get_model_folder_path', value: '{"not":"parsed"}', read: '{"not":"parsed"}' },
    { name: 'save_text_file', value: '', read: '' },
    { name: 'check_tts_availability', value: false, read: false },
    { name: 'stop_speak', value: null, read: null },
    { name: 'open_model_folder', value: undefined, read: null },
  ])('$name: $value', ({ name, value, read }) => {
    expect(readReply(name, value)).toEqual(read);
  });
});

describe('readReply refuses what the command does not declare, saying where', () => {
  const prefix = 'Unexpected answer from the native side to';
  test.each<{ name: CommandName; value: unknown; message: string }>([
    { name: 'transcribe_local_file', value: 'null', message: `${prefix} transcribe_local_file: the reply is null, expected an object` },
    { name: 'transcribe_local_file', value: '[1]', message: `${prefix} transcribe_local_file: the reply is a list, expected an object` },
    { name: 'transcribe_local_file', value: '"text"', message: `${prefix} transcribe_local_file: the reply is the text "text", expected an object` },
    { name: 'stop_native_recording', value: '{"text":7}', message: `${prefix} stop_native_recording: the reply.text is number 7, expected a text` },
    { name: 'stop_native_recording', value: '{"error":42}', message: `${prefix} stop_native_recording: the reply.error is number 42, expected a text` },
    {
      name: 'transcribe_audio_base64',
      value: '{"text":"a","segments":[{"start":0,"end":1}]}',
      message: `${prefix} transcribe_audio_base64: the reply.segments[0].text is undefined, expected a text`,
    },
    {
      name: 'list_audio_devices',
      value: '{"devices":[{"index":0,"name":"A"},{"index":1.5,"name":"Half"}]}',
      message: `${prefix} list_audio_devices: the reply.devices[1].index is number 1.5, expected a whole number`,
    },
    { name: 'list_audio_devices', value: '{"devices":{}}', message: `${prefix} list_audio_devices: the reply.devices is an object, expected a list` },
    { name: 'choose_audio_files', value: '["/a.mp3",3]', message: `${prefix} choose_audio_files: the reply[1] is number 3, expected a text` },
    { name: 'choose_audio_files', value: null, message: `${prefix} choose_audio_files: the reply is null, expected JSON text` },
    { name: 'list_models', value: '{"folder":"/m","models":[]}', message: `${prefix} list_models: the reply.freeBytes is undefined, expected a whole number` },
    { name: 'check_tts_availability', value: 'true', message: `${prefix} check_tts_availability: the reply is the text "true", expected true or false` },
    { name: 'get_model_folder_path', value: null, message: `${prefix} get_model_folder_path: the reply is null, expected a text` },
    { name: 'speak_text', value: 'done', message: `${prefix} speak_text: the reply is the text "done", expected nothing` },
  ])('$name: $value', ({ name, value, message }) => {
    expect(() => readReply(name, value)).toThrow(message);
  });

  test('JSON text that does not parse fails as the parser says', () => {
    expect(() => readReply('list_audio_devices', 'oops')).toThrow(SyntaxError);
    expect(() => readReply('transcribe_local_file', '')).toThrow(SyntaxError);
  });
});

describe('the simulation', () => {
  const names = Object.keys(REPLY_SHAPES) as CommandName[];

  // Each answer, sent as the native side would send it, reads back as itself.
  const desktopOnly: Partial<Record<CommandName, string>> = {
    import_model: 'Adding a model needs the desktop app.',
    dictation_status: 'Dictation needs the desktop app.',
    set_api_server: 'Serving other apps needs the desktop app.',
  };
  test.each(names.filter((name) => !(name in desktopOnly)))('answers %s as its reply declares', async (name) => {
    vi.useFakeTimers();
    const answers = simulatedAnswers(2000);
    let answer: unknown = 'pending';
    void answers[name]().then((a) => (answer = a));
    await vi.advanceTimersByTimeAsync(2000);
    expect(answer).not.toBe('pending');
    expect(readReply(name, wireValue(name, answer as never))).toEqual(answer);
  });

  test.each(Object.entries(desktopOnly))('refuses %s, which needs the desktop app', async (name, message) => {
    await expect(simulatedAnswers()[name as CommandName]()).rejects.toBe(message);
  });
});
