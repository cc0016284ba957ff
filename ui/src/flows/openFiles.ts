import type { FlowDeps } from './deps';
import { failureText, setStatus, showMessage } from './notify';
import type { FileQueue } from './queue';

function refuse(deps: FlowDeps, text: string): void {
  setStatus(deps, `Error: ${text}`, 'error');
  showMessage(deps, 'Error', text);
}

/** Open Audio in the app: the native dialog, then every chosen file queued by path. */
export async function chooseAudioFiles(deps: FlowDeps, queue: FileQueue): Promise<void> {
  let paths;
  try {
    paths = await deps.native.chooseAudioFiles();
  } catch (failure) {
    refuse(deps, failureText(failure));
    return;
  }
  queue.add(paths);
}

/** Paths the native side opened for the user (the command line, a drop);
 *  anything but non-empty texts is left out. */
export function filesOpened(queue: FileQueue, paths: unknown): void {
  if (!Array.isArray(paths)) return;
  queue.add(paths.filter((path): path is string => typeof path === 'string' && path !== ''));
}

/** Files opened with the app from outside the page (its command line, a
 *  second launch, a drop), for as long as the page listens: first those that
 *  arrived before it did, then each open-files event. */
export function receiveOpenedFiles(deps: FlowDeps, queue: FileQueue): () => void {
  // Subscribed first: once taken, the native side sends events instead.
  const stop = deps.events('open-files', (detail) => filesOpened(queue, detail.paths));
  deps.native.takeOpenedFiles().then(
    (paths) => queue.add(paths),
    () => {},
  );
  return stop;
}
