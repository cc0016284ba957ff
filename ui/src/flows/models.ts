import { KEYS, type PrefStore } from '../state/preferences';
import type { FlowDeps } from './deps';
import { showToast } from './notify';

export function setDefaultModel(deps: FlowDeps, prefs: PrefStore): void {
  const model = deps.store.getState().modelName;
  prefs.set(KEYS.defaultModel, model);
  deps.store.dispatch({ type: 'defaultModelSet', model });
}

async function openFolder(deps: FlowDeps, toast: string): Promise<void> {
  try {
    await deps.native.openModelFolder();
    showToast(deps, toast);
  } catch (failure) {
    console.error('open_model_folder failed:', failure);
  }
}

export function openModelsManager(deps: FlowDeps): Promise<void> {
  deps.store.dispatch({ type: 'modelsManagerOpened' });
  return openFolder(deps, 'Opening model cache...');
}

export function openModelFolderFromManager(deps: FlowDeps): Promise<void> {
  return openFolder(deps, 'Opened directory');
}
