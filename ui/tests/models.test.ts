import { afterEach, describe, expect, test, vi } from 'vitest';
import { openModelFolderFromManager, openModelsManager, setDefaultModel } from '../src/flows/models';
import { KEYS } from '../src/state/preferences';
import { flowSetup, memoryPrefs, isOpen } from './support';

afterEach(() => vi.restoreAllMocks());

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
    expect(isOpen(state(), 'models')).toBe(true);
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
