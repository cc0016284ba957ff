import { useEffect, useRef } from 'react';
import {
  addModelFromFile, cancelDownload, deleteModel, discardDownload, importModel, openModelFolderFromManager, startDownload,
  watchModelFolder,
} from '../flows/models';
import { MODEL_CARDS } from '../state/catalog';
import { openDialog } from '../state/rules';
import { awaitingServer, downloadPercent, downloadText, isDownloadActive, sizeText, type ModelEntry } from '../state/models';
import { PrimaryButton } from './controls';
import { CornerClose, Dialog, DialogTitle } from './Dialog';
import { FolderOpenIcon } from './icons';
import { usePage } from './page';

function FolderBox() {
  const { state, deps } = usePage();
  return (
    <div className="flex flex-col gap-2 rounded-xl border border-slate-200 bg-slate-50 p-3 text-xs dark:border-slate-800 dark:bg-slate-950">
      <span className="text-nano font-bold text-slate-500 dark:text-slate-400 uppercase">Local Model Directory</span>
      <code
        data-testid="model-folder-path"
        className="rounded border border-slate-200/50 px-2 py-1 font-mono bg-white text-micro break-all text-slate-700 select-all dark:border-slate-800/50 dark:bg-slate-900 dark:text-slate-300"
      >
        {state.modelFolderPath || 'Loading...'}
      </code>
      {state.modelsOnDisk && (
        <span data-testid="model-free-space" className="text-slate-600 dark:text-slate-300">
          Free space: {sizeText(state.modelsOnDisk.freeBytes, false)}
        </span>
      )}
      <div className="flex items-center justify-between">
        <span className="text-slate-500 dark:text-slate-400">Need to free up space?</span>
        <button
          type="button"
          onClick={() => void openModelFolderFromManager(deps)}
          className="font-bold text-brand-600 hover:underline dark:text-brand-400"
        >
          Open in File Manager →
        </button>
      </div>
    </div>
  );
}

const ROW_BUTTON =
  'rounded-lg border px-2 py-0.5 text-micro font-bold transition-colors disabled:cursor-not-allowed disabled:opacity-50';
const QUIET_BUTTON = `${ROW_BUTTON} border-slate-200 text-slate-700 hover:bg-slate-100 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800`;

function ModelRow({ entry }: { entry: ModelEntry }) {
  const { state, deps } = usePage();
  const report = state.downloads[entry.name];
  const active = isDownloadActive(report) || entry.downloading;
  const percent = report && active ? downloadPercent(report) : null;
  // The row may know of a running download before any report of it has come.
  const waiting = !report || awaitingServer(report);
  const progress = report ? downloadText(report) : 'Waiting for the server…';
  const failed = report && (report.state === 'failed' || report.state === 'cancelled') ? report : null;
  const paused = !entry.installed && !active && entry.partialBytes > 0;
  const size = entry.sizeBytes > 0 ? sizeText(entry.sizeBytes) : 'size unknown';
  const status = entry.own
    ? entry.present
      ? 'Your own file'
      : 'Its vocabulary is missing'
    : entry.installed
    ? 'On this computer'
    : entry.vocabularyMissing && !active
      ? 'Its vocabulary is missing'
      : entry.present && !active
      ? 'Not the official file'
      : active
      ? 'Downloading'
      : paused
        ? `Paused at ${sizeText(entry.partialBytes, false)}`
        : 'Not downloaded';
  return (
    <li data-testid={`model-row-${entry.name}`} className="flex flex-col gap-1 border-b border-slate-100 py-1.5 last:border-b-0 dark:border-slate-800">
      <div className="flex items-center gap-2">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="font-bold text-slate-800 dark:text-white">{entry.label}</span>
          <span className="text-micro text-slate-600 dark:text-slate-400">
            {entry.name} · {size}
          </span>
        </div>
        <span
          data-testid={`model-status-${entry.name}`}
          className={`text-micro font-bold ${entry.installed ? 'text-emerald-700 dark:text-emerald-400' : 'text-slate-600 dark:text-slate-400'}`}
        >
          {status}
        </span>
        {entry.own ? null : active ? (
          <button type="button" aria-label={`Cancel the download of ${entry.name}`} onClick={() => void cancelDownload(deps, entry.name)} className={QUIET_BUTTON}>
            Cancel
          </button>
        ) : entry.installed || entry.present ? (
          <button
            type="button"
            aria-label={`Delete ${entry.name}`}
            onClick={() => void deleteModel(deps, entry)}
            className={`${ROW_BUTTON} border-rose-100 text-rose-700 hover:bg-rose-50 dark:border-rose-950 dark:text-rose-400 dark:hover:bg-rose-950`}
          >
            Delete
          </button>
        ) : (
          <>
            {paused && (
              <button
                type="button"
                aria-label={`Discard the partial download of ${entry.name}`}
                onClick={() => void discardDownload(deps, entry)}
                className={QUIET_BUTTON}
              >
                Discard
              </button>
            )}
            <button
              type="button"
              aria-label={
                entry.vocabularyMissing ? `Download the vocabulary of ${entry.name}` : `${paused ? 'Resume' : 'Download'} ${entry.name}`
              }
              onClick={() => void startDownload(deps, entry.name)}
              className={`${ROW_BUTTON} border-brand-600 bg-brand-600 text-white hover:bg-brand-500`}
            >
              {entry.vocabularyMissing ? 'Download vocabulary' : paused ? 'Resume' : 'Download'}
            </button>
          </>
        )}
      </div>
      {active && (
        <div className="flex flex-col gap-0.5">
          {/* No bar until a byte has arrived: a bar at 0 % would look stuck. */}
          {!waiting && (
            <div
              role="progressbar"
              aria-label={`Download of ${entry.name}`}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
              aria-valuetext={progress}
              className="h-1.5 w-full overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800"
            >
              <div className="h-full rounded-full bg-brand-600" style={{ width: `${percent ?? 0}%` }} />
            </div>
          )}
          <span data-testid={`model-progress-${entry.name}`} className="text-micro text-slate-600 dark:text-slate-400">
            {progress}
          </span>
        </div>
      )}
      {failed && !active && (
        // Long addresses and folders wrap inside the dialog and can be selected and copied.
        <p
          data-testid={`model-message-${entry.name}`}
          className={`text-micro leading-relaxed [overflow-wrap:anywhere] whitespace-pre-wrap select-text ${failed.state === 'failed' ? 'text-rose-700 dark:text-rose-400' : 'text-slate-600 dark:text-slate-400'}`}
        >
          {failed.message}
        </p>
      )}
    </li>
  );
}

function ModelList() {
  const { state, deps, inNativeApp } = usePage();
  const picker = useRef<HTMLInputElement>(null);
  const list = state.modelsOnDisk;
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <span id="model-list-heading" className="text-micro font-bold tracking-wider text-slate-500 dark:text-slate-400 uppercase">
          Models on this computer
        </span>
        <button
          type="button"
          onClick={() => (inNativeApp ? void addModelFromFile(deps) : picker.current?.click())}
          className={QUIET_BUTTON}
        >
          Add from file…
        </button>
        <input
          ref={picker}
          type="file"
          accept=".pt"
          hidden
          aria-label="Whisper model file (.pt)"
          data-testid="model-file-input"
          onChange={(e) => {
            const file = e.currentTarget.files?.[0];
            e.currentTarget.value = '';
            // A browser offers the file's name only, which names no file the native side can read.
            if (file) void importModel(deps, file.name);
          }}
        />
      </div>
      {/* It scrolls, so the keyboard can reach it to scroll it. */}
      <div role="region" aria-labelledby="model-list-heading" tabIndex={0} className="max-h-64 overflow-y-auto rounded-xl border border-slate-200 px-3 text-xs dark:border-slate-800">
        {list ? (
          <ul data-testid="model-list">
            {list.models.map((entry) => (
              <ModelRow key={entry.name} entry={entry} />
            ))}
          </ul>
        ) : (
          <p className="py-2 text-slate-600 dark:text-slate-400">Loading...</p>
        )}
      </div>
    </div>
  );
}

export function ModelsManagerDialog() {
  const { state, dispatch, deps } = usePage();
  const open = openDialog(state, 'models') !== undefined;
  useEffect(() => (open ? watchModelFolder(deps) : undefined), [open, deps]);
  if (!open) return null;
  const close = () => dispatch({ type: 'modelsManagerClosed' });
  return (
    <Dialog id="models" label="Whisper Models Manager" layer="z-50" widthClass="max-w-models">
      <CornerClose onPress={close} />
      <div className="flex flex-col gap-1 pr-8">
        <DialogTitle>
          <FolderOpenIcon size={18} className="text-brand-500" />
          Whisper Models Manager
        </DialogTitle>
        <p className="text-xs text-slate-500 dark:text-slate-400">
          Manage your offline AI models. The app automatically downloads selected models on first use, but you can add or
          delete them manually to manage disk space.
        </p>
      </div>
      <FolderBox />
      <ModelList />
      <div className="flex flex-col gap-2">
        <span className="text-micro font-bold tracking-wider text-slate-500 dark:text-slate-400 uppercase">Model Sizes &amp; Specs</span>
        {/* It scrolls, so the keyboard can reach it to scroll it. */}
        <div role="region" aria-label="Model Sizes & Specs" tabIndex={0} className="grid max-h-40 grid-cols-2 gap-2 overflow-y-auto text-mini">
          {MODEL_CARDS.map((card, i) => (
            <div
              key={card.name}
              className={`rounded-lg border border-slate-100 p-2 dark:border-slate-800 ${i === MODEL_CARDS.length - 1 ? 'col-span-2' : ''}`}
            >
              <div className="font-bold text-slate-800 dark:text-white">{card.name}</div>
              <div className="text-micro text-slate-500 dark:text-slate-400">
                Size: {sizeText(card.sizeBytes)} | {card.note}
              </div>
            </div>
          ))}
        </div>
      </div>
      <p className="border-t border-slate-200 pt-2 text-micro text-slate-500 italic dark:border-slate-800 dark:text-slate-400">
        Note: Whisper stores models as `.pt` (PyTorch) files. To download or downgrade, select it in the dropdown. The
        system downloads it automatically. To delete models manually, open the directory above.
      </p>
      <div className="flex justify-end">
        <PrimaryButton onPress={close}>Done</PrimaryButton>
      </div>
    </Dialog>
  );
}
