import { KEYS, type PrefStore } from '../state/preferences';
import { failureText, readDeviceList, setStatus, showToast, type FlowDeps } from './deps';

export async function scanDevices(deps: FlowDeps): Promise<void> {
  setStatus(deps, 'Scanning audio input devices...', 'info');
  try {
    const answer = readDeviceList(await deps.native.listAudioDevices());
    if ('devices' in answer) {
      deps.store.dispatch({ type: 'devicesScanned', devices: answer.devices });
      setStatus(deps, 'Audio device scan complete.', 'info');
    } else if ('error' in answer) {
      setStatus(deps, `Device Scan Error: ${answer.error}`, 'error');
    }
  } catch (failure) {
    setStatus(deps, `Failed to load devices: ${failureText(failure)}`, 'error');
  }
}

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

export function copyUpiId(deps: FlowDeps, handle: string): void {
  // Reported at once, and a refused write is not reported at all.
  deps.clipboard.writeText(handle).catch(() => undefined);
  setStatus(deps, 'UPI ID copied to clipboard.', 'success');
}
