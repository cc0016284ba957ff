import { readDeviceList } from './answers';
import type { FlowDeps } from './deps';
import { failureText, setStatus } from './notify';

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
