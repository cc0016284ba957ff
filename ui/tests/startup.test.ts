import { afterEach, describe, expect, test, vi } from 'vitest';
import { startUp } from '../src/flows/startup';
import { flowSetup, settle } from './support';

afterEach(() => vi.restoreAllMocks());

describe('start-up', () => {
  test('native: folder path and speech check side by side, then the scan, then the model listing', async () => {
    const { deps, state, native } = flowSetup();
    const flow = startUp(deps, true);
    expect(native.names().sort()).toEqual(['check_tts_availability', 'get_model_folder_path', 'list_audio_devices']);
    native.answer('get_model_folder_path', '/home/u/.cache/whisper');
    native.answer('check_tts_availability', false);
    native.answer('list_audio_devices', '{"devices":[]}');
    await settle();
    expect(native.names()).toContain('list_models');
    const listing = { folder: '/home/u/.cache/whisper', freeBytes: 5, models: [] };
    native.answer('list_models', JSON.stringify(listing));
    await flow;
    expect(state()).toMatchObject({
      modelFolderPath: '/home/u/.cache/whisper', ttsAvailable: false, modelsOnDisk: listing,
    });
  });

  test('native: failures keep the initial values', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { deps, state, native } = flowSetup();
    const flow = startUp(deps, true);
    native.fail('get_model_folder_path', 'no home');
    native.fail('check_tts_availability', 'which missing');
    native.answer('list_audio_devices', '{"devices":[]}');
    await settle();
    native.fail('list_models', 'no folder');
    await flow;
    expect(state()).toMatchObject({ modelFolderPath: '', ttsAvailable: true, modelsOnDisk: null });
    expect(log).toHaveBeenCalledTimes(3);
  });

  test('simulation: no native questions, the folder shows the usual place, then the scan and the listing', async () => {
    const { deps, state, native } = flowSetup();
    const flow = startUp(deps, false);
    expect(native.names()).toEqual(['list_audio_devices']);
    native.answer('list_audio_devices', '{"devices":[]}');
    await settle();
    expect(native.names()).toEqual(['list_audio_devices', 'list_models']);
    const listing = { folder: '~/.cache/whisper', freeBytes: 5, models: [] };
    native.answer('list_models', JSON.stringify(listing));
    await flow;
    expect(state()).toMatchObject({ modelFolderPath: '~/.cache/whisper', ttsAvailable: true, modelsOnDisk: listing });
  });
});
