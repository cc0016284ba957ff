import { afterEach, describe, expect, test, vi } from 'vitest';
import { copyUpiId, openModelFolderFromManager, openModelsManager, scanDevices, setDefaultModel } from '../src/flows/selectors';
import { startUp } from '../src/flows/startup';
import { KEYS } from '../src/state/preferences';
import { flowSetup, memoryPrefs, settle } from './support';

afterEach(() => vi.restoreAllMocks());

const OLD = [{ index: 7, name: 'Old mic' }];

describe('scanDevices', () => {
  test.each([
    { name: 'a list', answer: '{"devices":[{"index":0,"name":"Mic"},{"index":3,"name":"USB"}]}', devices: [{ index: 0, name: 'Mic' }, { index: 3, name: 'USB' }], status: { text: 'Audio device scan complete.', type: 'info' } },
    { name: 'an empty list beside an error', answer: '{"devices":[],"error":"PortAudio hiccup"}', devices: [], status: { text: 'Audio device scan complete.', type: 'info' } },
    { name: 'an error', answer: '{"error":"No module named pyaudio"}', devices: OLD, status: { text: 'Device Scan Error: No module named pyaudio', type: 'error' } },
    { name: 'neither', answer: '{}', devices: OLD, status: { text: 'Scanning audio input devices...', type: 'info' } },
    { name: 'an empty error', answer: '{"error":""}', devices: OLD, status: { text: 'Scanning audio input devices...', type: 'info' } },
    { name: 'not JSON', answer: 'oops', devices: OLD, status: { text: /^Failed to load devices: SyntaxError/, type: 'error' } },
  ])('$name', async ({ answer, devices, status }) => {
    const { deps, state, native, store } = flowSetup({ selectedDevice: '7' });
    store.dispatch({ type: 'devicesScanned', devices: OLD });
    const flow = scanDevices(deps);
    expect(state().status.text).toBe('Scanning audio input devices...');
    native.answer('list_audio_devices', answer);
    await flow;
    expect(state().devices).toEqual(devices);
    expect(state().status.type).toBe(status.type);
    expect(state().status.text).toMatch(status.text);
    expect(state().selectedDevice).toBe('7');
  });

  test('a rejected call keeps the old list', async () => {
    const { deps, state, native, store } = flowSetup();
    store.dispatch({ type: 'devicesScanned', devices: OLD });
    const flow = scanDevices(deps);
    native.fail('list_audio_devices', 'Failed to run recorder: Permission denied (os error 13)');
    await flow;
    expect(state().devices).toEqual(OLD);
    expect(state().status).toEqual({ text: 'Failed to load devices: Failed to run recorder: Permission denied (os error 13)', type: 'error' });
  });
});

test('the star stores the current model and says so', () => {
  const prefs = memoryPrefs();
  const { deps, state, store } = flowSetup();
  store.dispatch({ type: 'modelChosen', model: 'small.en' });
  setDefaultModel(deps, prefs);
  expect(prefs.values[KEYS.defaultModel]).toBe('small.en');
  expect(state().toast).toMatchObject({ message: "Model 'small.en' set as default.", type: 'success' });
});

describe('model folder', () => {
  test('the manager shows at once; the toast waits for the folder to open', async () => {
    const { deps, state, native } = flowSetup();
    const flow = openModelsManager(deps);
    expect(state().modelsManagerOpen).toBe(true);
    expect(state().toast).toBeNull();
    native.answer('open_model_folder', null);
    await flow;
    expect(state().toast?.message).toBe('Opening model cache...');
  });

  test.each([
    { name: 'folder button', run: openModelsManager },
    { name: 'file-manager link', run: openModelFolderFromManager },
  ])('a failure from the $name goes to the console only', async ({ run }) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { deps, state, native } = flowSetup();
    const flow = run(deps);
    native.fail('open_model_folder', 'xdg-open missing');
    await flow;
    expect(state().toast).toBeNull();
    expect(log).toHaveBeenCalled();
  });

  test('the link in the manager reports the opened directory', async () => {
    const { deps, state, native } = flowSetup();
    const flow = openModelFolderFromManager(deps);
    native.answer('open_model_folder', null);
    await flow;
    expect(state().toast?.message).toBe('Opened directory');
  });
});

test('Copy UPI ID reports at once, even when the write is refused', async () => {
  const { deps, state, clipboard } = flowSetup();
  clipboard.refuse = true;
  copyUpiId(deps, 'someone@bank');
  expect(clipboard.writeText).toHaveBeenCalledWith('someone@bank');
  expect(state().status).toEqual({ text: 'UPI ID copied to clipboard.', type: 'success' });
  await settle();
  expect(state().toast).toBeNull();
});

describe('start-up', () => {
  test('native: folder path and speech check side by side, then the scan', async () => {
    const { deps, state, native } = flowSetup();
    const flow = startUp(deps, true);
    expect(native.names().sort()).toEqual(['check_tts_availability', 'get_model_folder_path', 'list_audio_devices']);
    native.answer('get_model_folder_path', '/home/u/.cache/whisper');
    native.answer('check_tts_availability', false);
    native.answer('list_audio_devices', '{"devices":[]}');
    await flow;
    expect(state()).toMatchObject({ modelFolderPath: '/home/u/.cache/whisper', ttsAvailable: false });
  });

  test('native: failures keep the initial values', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { deps, state, native } = flowSetup();
    const flow = startUp(deps, true);
    native.fail('get_model_folder_path', 'no home');
    native.fail('check_tts_availability', 'which missing');
    native.answer('list_audio_devices', '{"devices":[]}');
    await flow;
    expect(state()).toMatchObject({ modelFolderPath: '', ttsAvailable: true });
    expect(log).toHaveBeenCalledTimes(2);
  });

  test('simulation: no native questions, the folder shows the usual place', async () => {
    const { deps, state, native } = flowSetup();
    const flow = startUp(deps, false);
    expect(native.names()).toEqual(['list_audio_devices']);
    native.answer('list_audio_devices', '{"devices":[]}');
    await flow;
    expect(state()).toMatchObject({ modelFolderPath: '~/.cache/whisper', ttsAvailable: true });
  });
});
