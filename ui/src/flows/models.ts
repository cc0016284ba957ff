import type { NativeEvents } from '../core/commands.gen';
import {
  discardQuestion, downloadText, isDownloadActive, missingModelQuestion, readDownloadReport, sizeText, type DownloadReport,
  type ModelEntry,
} from '../state/models';
import { KEYS, type PrefStore } from '../state/preferences';
import { askConfirm } from './confirm';
import type { FlowDeps } from './deps';
import { failureText, setStatus, showMessage, showToast } from './notify';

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

/** Asks the native side what is in the model folder; a failure goes to the console only. */
export async function loadModels(deps: FlowDeps): Promise<void> {
  try {
    deps.store.dispatch({ type: 'modelsListed', models: await deps.native.listModels() });
  } catch (failure) {
    console.error('list_models failed:', failure);
  }
}

/** While the manager is open the folder may change under it (a checkpoint or a
 *  vocabulary copied in by hand, a file removed): it is listed now and again
 *  `everyMs` after each listing ends, so a slow listing never piles up.
 *  Returns the stop. */
export function watchModelFolder(deps: FlowDeps, everyMs = 3000): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const round = async () => {
    await loadModels(deps);
    if (!stopped) timer = setTimeout(() => void round(), everyMs);
  };
  void round();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

function report(deps: FlowDeps, model: string, state: DownloadReport['state'], message = ''): void {
  const last = deps.store.getState().downloads[model];
  deps.store.dispatch({
    type: 'downloadReported',
    report: {
      model, state, message, bytesPerSecond: 0,
      receivedBytes: last?.receivedBytes ?? 0, totalBytes: last?.totalBytes ?? 0,
    },
  });
}

/** A download event: kept for the manager; at its end the folder is listed again. */
export function downloadHeard(deps: FlowDeps, detail: NativeEvents['download']): void {
  const heard = readDownloadReport(detail);
  if (!heard) return;
  deps.store.dispatch({ type: 'downloadReported', report: heard });
  if (!isDownloadActive(heard)) void loadModels(deps);
}

/** Starts a download; its progress arrives as events. A refusal shows on the model's row. */
export async function startDownload(deps: FlowDeps, model: string): Promise<void> {
  report(deps, model, 'running');
  try {
    await deps.native.downloadModel(model);
  } catch (failure) {
    report(deps, model, 'failed', failureText(failure));
  }
}

export async function cancelDownload(deps: FlowDeps, model: string): Promise<void> {
  try {
    await deps.native.cancelDownload(model);
  } catch (failure) {
    console.error('cancel_download failed:', failure);
  }
}

/** After a confirmation; the freed space is told in a toast. */
export async function deleteModel(deps: FlowDeps, entry: ModelEntry): Promise<void> {
  const folder = deps.store.getState().modelsOnDisk?.folder ?? 'the model folder';
  const size = entry.sizeBytes > 0 ? ` (${sizeText(entry.sizeBytes)})` : '';
  const yes = await askConfirm(
    deps,
    'Delete Model',
    `Delete the ${entry.name} model${size} from ${folder}? Using it again means downloading it again.`,
    'Delete',
  );
  if (!yes) return;
  try {
    const { freedBytes } = await deps.native.deleteModel(entry.name);
    showToast(deps, `Deleted ${entry.name} (${sizeText(freedBytes, false)} freed)`);
  } catch (failure) {
    showMessage(deps, 'Delete Failed', failureText(failure));
  }
  await loadModels(deps);
}

/** A paused download's part is thrown away after a confirmation (`delete_model`
 *  removes an official model's part with its file). */
export async function discardDownload(deps: FlowDeps, entry: ModelEntry): Promise<void> {
  const folder = deps.store.getState().modelsOnDisk?.folder ?? 'the model folder';
  const yes = await askConfirm(deps, 'Discard Download', discardQuestion(entry, folder), 'Discard');
  if (!yes) return;
  try {
    const { freedBytes } = await deps.native.deleteModel(entry.name);
    deps.store.dispatch({ type: 'downloadDiscarded', model: entry.name });
    showToast(deps, `Discarded the partial download of ${entry.name} (${sizeText(freedBytes, false)} freed)`);
  } catch (failure) {
    showMessage(deps, 'Discard Failed', failureText(failure));
  }
  await loadModels(deps);
}

/** "Add from file…" in the app: the desktop's open dialog gives the path. */
export async function addModelFromFile(deps: FlowDeps): Promise<void> {
  let path;
  try {
    path = await deps.native.chooseModelFile();
  } catch (failure) {
    showMessage(deps, 'Add Model Failed', failureText(failure));
    return;
  }
  if (path !== '') await importModel(deps, path);
}

/** The native side checks the file before copying it in. */
export async function importModel(deps: FlowDeps, sourcePath: string): Promise<void> {
  try {
    const { fileName } = await deps.native.importModel(sourcePath);
    showToast(deps, `Added ${fileName} to the model folder`);
  } catch (failure) {
    showMessage(deps, 'Add Model Failed', failureText(failure));
  }
  await loadModels(deps);
}

/** Why a model is still not in place after its download: cancelled, or
 *  failed with the reason a person can act on. */
export interface DownloadShortfall {
  cancelled: boolean;
  reason: string;
}

/** Starts the model's download unless it runs already, and waits for its end,
 *  telling its progress on the status line. Null when the model is in place. */
function downloadAndWait(deps: FlowDeps, model: string): Promise<DownloadShortfall | null> {
  return new Promise((resolve) => {
    const stop = deps.events('download', (detail) => {
      const heard = readDownloadReport(detail);
      if (!heard || heard.model !== model) return;
      if (isDownloadActive(heard)) {
        setStatus(deps, `Downloading the ${model} model: ${downloadText(heard)}`, 'info');
        return;
      }
      stop();
      if (heard.state === 'done') {
        resolve(null);
        return;
      }
      if (heard.state === 'failed') {
        const reason = heard.message || `The download of "${model}" failed`;
        setStatus(deps, reason, 'error');
        showMessage(deps, 'Download Failed', reason);
        resolve({ cancelled: false, reason });
      } else {
        const reason = heard.message || `The download of "${model}" was cancelled`;
        setStatus(deps, reason, 'info');
        resolve({ cancelled: true, reason });
      }
    });
    if (isDownloadActive(deps.store.getState().downloads[model])) return;
    setStatus(deps, `Downloading the ${model} model...`, 'info');
    deps.native.downloadModel(model).catch((failure: unknown) => {
      stop();
      setStatus(deps, failureText(failure), 'error');
      showMessage(deps, 'Download Failed', failureText(failure));
      resolve({ cancelled: false, reason: failureText(failure) });
    });
  });
}

/** The model's entry when the folder listing says it is missing and a download
 *  can bring it; null when it is there (official or the user's own) or was never
 *  listed. A checkpoint of the user's own has nothing to download, so the
 *  transcription goes ahead and the engine says what it lacks. */
export function missingModel(deps: FlowDeps, model: string): ModelEntry | null {
  const entry = deps.store.getState().modelsOnDisk?.models.find((m) => m.name === model);
  return entry && !entry.present && entry.own !== true ? entry : null;
}

/** Before a transcription that needs a missing model: it is downloaded only
 *  when the user says so, `downloading` being told when it starts. Null when
 *  the transcription can go ahead, else why not (a "no" counts as cancelled). */
export async function fetchMissingModel(
  deps: FlowDeps, entry: ModelEntry, downloading: () => void = () => undefined,
): Promise<DownloadShortfall | null> {
  const model = entry.name;
  const yes = await askConfirm(deps, 'Download Model', missingModelQuestion(entry), 'Download');
  if (!yes) {
    const reason = `The ${model} model is not on this computer; nothing was transcribed.`;
    setStatus(deps, reason, 'info');
    return { cancelled: true, reason };
  }
  downloading();
  return downloadAndWait(deps, model);
}

/** True when the transcription can go ahead; see fetchMissingModel. */
export async function downloadMissingModel(deps: FlowDeps, entry: ModelEntry): Promise<boolean> {
  return (await fetchMissingModel(deps, entry)) === null;
}
