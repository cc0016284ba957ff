import type { FlowDeps } from './deps';
import { scanDevices } from './devices';
import { loadModels } from './models';

export const SIMULATED_MODEL_FOLDER = '~/.cache/whisper';

/** The native start-up questions run side by side; a failure of either keeps
 *  the initial value and goes to the console only. Then the device scan, and
 *  the model listing, which also settles a stored default of the user's own. */
export async function startUp(deps: FlowDeps, native: boolean): Promise<void> {
  const questions: Promise<void>[] = [];
  if (native) {
    questions.push(
      deps.native.getModelFolderPath().then(
        (path) => deps.store.dispatch({ type: 'modelFolderPathLoaded', path }),
        (failure) => console.error('get_model_folder_path failed:', failure),
      ),
      deps.native.checkTtsAvailability().then(
        (available) => deps.store.dispatch({ type: 'ttsAvailabilityLoaded', available }),
        (failure) => console.error('check_tts_availability failed:', failure),
      ),
    );
  } else {
    deps.store.dispatch({ type: 'modelFolderPathLoaded', path: SIMULATED_MODEL_FOLDER });
  }
  // After the device scan on the same lane: a first listing may hash a model file.
  const scan = scanDevices(deps).then(() => loadModels(deps));
  await Promise.all([...questions, scan]);
}
