import { describe, expect, test } from 'vitest';
import { scanDevices } from '../src/flows/devices';
import { flowSetup } from './support';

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
