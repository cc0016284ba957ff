import { describe, expect, test } from 'vitest';
import { keepApiServer } from '../src/flows/apiServer';
import { KEYS, initialState } from '../src/state/preferences';
import { flowSetup, memoryPrefs, settle } from './support';

// As the bridge hands a struct reply over: its JSON text.
const status = (running: boolean, address: string, error = '') => JSON.stringify({ running, address, error });
const running = status(true, 'http://127.0.0.1:8765');

describe('the server for other apps', () => {
  test('is off at start, and started and stopped as the switch flips', async () => {
    const { native, deps, store, state } = flowSetup();
    const stop = keepApiServer(deps);
    expect(state().serveOtherApps).toBe(false);
    expect(native.calls).toEqual([]);
    store.dispatch({ type: 'serveOtherAppsToggled' });
    native.answer('set_api_server', running);
    await settle();
    expect(state().apiServer).toEqual({ address: 'http://127.0.0.1:8765', error: '' });
    store.dispatch({ type: 'serveOtherAppsToggled' });
    expect(state().apiServer).toBeNull();
    native.answer('set_api_server', status(false, ''));
    stop();
    await settle();
    expect(native.calls.map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);
  });

  test('left on in an earlier run, is started at once', () => {
    const left = initialState(memoryPrefs({ [KEYS.serveOtherApps]: 'true' }), false);
    expect(left.serveOtherApps).toBe(true);
    const { native, deps } = flowSetup({ serveOtherApps: true });
    keepApiServer(deps)();
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([['set_api_server', { enabled: true }]]);
  });

  test('shows only the answer to the latest flip', async () => {
    const { native, deps, store, state } = flowSetup({ serveOtherApps: true });
    const stop = keepApiServer(deps);
    store.dispatch({ type: 'serveOtherAppsToggled' });
    store.dispatch({ type: 'serveOtherAppsToggled' });
    // The first two answers come after the third call was made.
    native.answer('set_api_server', status(true, 'http://127.0.0.1:1111'));
    native.answer('set_api_server', status(false, ''));
    await settle();
    expect(state().apiServer).toBeNull();
    native.answer('set_api_server', running);
    await settle();
    stop();
    expect(state().apiServer).toEqual({ address: 'http://127.0.0.1:8765', error: '' });
  });

  test.each([
    { name: 'a start that failed', answer: (n: ReturnType<typeof flowSetup>['native']) =>
      n.answer('set_api_server', status(false, '', 'cannot listen on 127.0.0.1 port 8765: Address already in use')),
    shown: 'cannot listen on 127.0.0.1 port 8765: Address already in use' },
    { name: 'a call that failed', answer: (n: ReturnType<typeof flowSetup>['native']) =>
      n.fail('set_api_server', 'Serving other apps is not available here.'),
    shown: 'Serving other apps is not available here.' },
  ])('says why after $name', async ({ answer, shown }) => {
    const { native, deps, state } = flowSetup({ serveOtherApps: true });
    const stop = keepApiServer(deps);
    answer(native);
    await settle();
    stop();
    expect(state().apiServer).toEqual({ address: '', error: shown });
  });
});
