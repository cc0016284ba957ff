import { openModelsManager, setDefaultModel } from '../flows/models';
import { LANGUAGES, MODELS, TASKS } from '../state/catalog';
import { KEYS } from '../state/preferences';
import { languageLabel, taskLabel } from '../state/labels';
import { OptionRow, Popover, SelectorButton } from './controls';
import { FolderOpenIcon, StarIcon } from './icons';
import { usePage } from './page';

function GroupLabel({ children }: { children: string }) {
  return <span className="text-xs font-semibold text-slate-500 dark:text-slate-400">{children}</span>;
}

function DefaultModelStar() {
  const { state, deps, prefs } = usePage();
  // Read on every draw: the stored default is the one source of truth.
  const lit = prefs.get(KEYS.defaultModel) === state.modelName;
  return (
    <button
      type="button"
      title="Set current model as default"
      aria-label="Set current model as default"
      aria-pressed={lit}
      onClick={() => setDefaultModel(deps, prefs)}
      className={`group rounded-lg border p-1.5 transition-colors ${
        lit
          ? 'border-gray-200 bg-amber-500/10 text-amber-600 dark:text-amber-400'
          : 'border-slate-200 bg-white text-slate-500 hover:bg-slate-100 hover:text-amber-500 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-400 dark:hover:bg-slate-800'
      }`}
    >
      <StarIcon size={13} className={lit ? 'fill-amber-500' : ''} />
    </button>
  );
}

function ModelGroup() {
  const { state, dispatch, deps } = usePage();
  const open = state.openPopover === 'model';
  return (
    <div className="flex items-center gap-1">
      <GroupLabel>Model:</GroupLabel>
      <div className="relative">
        <SelectorButton label="Model" open={open} onPress={() => dispatch({ type: 'popoverToggled', id: 'model' })}>
          {state.modelName.toUpperCase()}
        </SelectorButton>
        {open && (
          <Popover label="Select Model" className="top-8 left-0 flex w-52 flex-col gap-1 p-2">
            <span className="px-2 py-1 text-micro font-bold tracking-wider text-slate-400 uppercase dark:text-slate-500">
              Select Model
            </span>
            {MODELS.map((m) => (
              <OptionRow key={m.id} chosen={m.id === state.modelName} onChoose={() => dispatch({ type: 'modelChosen', model: m.id })}>
                {m.label}
              </OptionRow>
            ))}
          </Popover>
        )}
      </div>
      <button
        type="button"
        title="Manage Offline Models Folder"
        aria-label="Manage Offline Models Folder"
        onClick={() => void openModelsManager(deps)}
        className="rounded-lg border border-slate-200 bg-white p-1.5 text-slate-500 transition-colors hover:bg-slate-100 hover:text-slate-900 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-400 dark:hover:bg-slate-800 dark:hover:text-white"
      >
        <FolderOpenIcon size={13} />
      </button>
      <DefaultModelStar />
    </div>
  );
}

function LanguageGroup() {
  const { state, dispatch } = usePage();
  const open = state.openPopover === 'language';
  return (
    <div className="relative flex items-center gap-1">
      <GroupLabel>Language:</GroupLabel>
      <SelectorButton label="Language" open={open} onPress={() => dispatch({ type: 'popoverToggled', id: 'language' })}>
        {languageLabel(state.language)}
      </SelectorButton>
      {open && (
        <Popover label="Language" className="top-8 left-12 flex w-40 flex-col gap-1 p-2">
          {LANGUAGES.map((l) => (
            <OptionRow key={l.id} chosen={l.id === state.language} onChoose={() => dispatch({ type: 'languageChosen', language: l.id })}>
              {l.label}
            </OptionRow>
          ))}
        </Popover>
      )}
    </div>
  );
}

function TaskGroup() {
  const { state, dispatch } = usePage();
  const open = state.openPopover === 'task';
  return (
    <div className="relative flex items-center gap-1">
      <GroupLabel>Task:</GroupLabel>
      <SelectorButton label="Task" open={open} onPress={() => dispatch({ type: 'popoverToggled', id: 'task' })}>
        {taskLabel(state.task)}
      </SelectorButton>
      {open && (
        <Popover label="Task" className="top-8 left-10 flex w-40 flex-col gap-1 p-2">
          {TASKS.map((t) => (
            <OptionRow key={t.id} chosen={t.id === state.task} onChoose={() => dispatch({ type: 'taskChosen', task: t.id })}>
              {t.label}
            </OptionRow>
          ))}
        </Popover>
      )}
    </div>
  );
}

export function ToolbarSelectors() {
  return (
    <div className="flex items-center gap-3">
      <ModelGroup />
      <LanguageGroup />
      <TaskGroup />
    </div>
  );
}
