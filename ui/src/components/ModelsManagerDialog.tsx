import { openModelFolderFromManager } from '../flows/models';
import { MODEL_CARDS } from '../state/catalog';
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

export function ModelsManagerDialog() {
  const { state, dispatch } = usePage();
  if (!state.modelsManagerOpen) return null;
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
              <div className="text-micro text-slate-500 dark:text-slate-400">{card.detail}</div>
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
