import type { FlowDeps } from './deps';
import { failureText, setStatus } from './notify';

/** A present `devices` list (even an empty one) is the list whatever else the
 *  answer holds; only without it does a non-empty `error` count; an answer
 *  with neither changes nothing. */
export async function scanDevices(deps: FlowDeps): Promise<void> {
  setStatus(deps, 'Scanning audio input devices...', 'info');
  try {
    const answer = await deps.native.listAudioDevices();
    if (answer.devices) {
      deps.store.dispatch({ type: 'devicesScanned', devices: answer.devices });
      setStatus(deps, 'Audio device scan complete.', 'info');
    } else if (answer.error) {
      setStatus(deps, `Device Scan Error: ${answer.error}`, 'error');
    }
  } catch (failure) {
    setStatus(deps, `Failed to load devices: ${failureText(failure)}`, 'error');
  }
}
