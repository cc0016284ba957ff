import { useEffect, useId } from 'react';
import { loadModels, openModelsManager, setDefaultModel } from '../flows/models';
import { LANGUAGES, TASKS, modelChoices } from '../state/catalog';
import { KEYS } from '../state/preferences';
import { languageLabel, taskLabel } from '../state/labels';
import { SelectorButton } from './controls';
import { FolderOpenIcon, StarIcon } from './icons';
import { usePage } from './page';
import { MenuPopover, OptionRow, usePopover } from './popovers';

function GroupLabel({ id, children }: { id: string; children: string }) {
  return <span id={id} className="text-xs font-semibold text-slate-500 dark:text-slate-400">{children}</span>;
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
  const { open, trigger, toggle, onTriggerKey } = usePopover('model');
  const labelId = useId();
  // Listed again on opening: a checkpoint may have been put in the folder meanwhile.
  useEffect(() => {
    if (open) void loadModels(deps);
  }, [open, deps]);
  return (
    <div className="flex items-center gap-1">
      <GroupLabel id={labelId}>Model:</GroupLabel>
      <div className="relative">
        <SelectorButton labelId={labelId} open={open} onPress={toggle} onKeyDown={onTriggerKey} buttonRef={trigger}>
          {state.modelName.toUpperCase()}
        </SelectorButton>
        {open && (
          <MenuPopover label="Select Model" className="top-8 left-0 flex w-52 flex-col gap-1 p-2">
            <span aria-hidden="true" className="px-2 py-1 text-micro font-bold tracking-wider text-slate-500 uppercase dark:text-slate-400">
              Select Model
            </span>
            {modelChoices(state.modelsOnDisk).map((m) => (
              <OptionRow key={m.id} chosen={m.id === state.modelName} onChoose={() => dispatch({ type: 'modelChosen', model: m.id })}>
                {m.label}
              </OptionRow>
            ))}
          </MenuPopover>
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
  const { open, trigger, toggle, onTriggerKey } = usePopover('language');
  const labelId = useId();
  return (
    <div className="relative flex items-center gap-1">
      <GroupLabel id={labelId}>Language:</GroupLabel>
      <SelectorButton labelId={labelId} open={open} onPress={toggle} onKeyDown={onTriggerKey} buttonRef={trigger}>
        {languageLabel(state.language)}
      </SelectorButton>
      {open && (
        <MenuPopover label="Language" className="top-8 left-12 flex w-40 flex-col gap-1 p-2">
          {LANGUAGES.map((l) => (
            <OptionRow key={l.id} chosen={l.id === state.language} onChoose={() => dispatch({ type: 'languageChosen', language: l.id })}>
              {l.label}
            </OptionRow>
          ))}
        </MenuPopover>
      )}
    </div>
  );
}

function TaskGroup() {
  const { state, dispatch } = usePage();
  const { open, trigger, toggle, onTriggerKey } = usePopover('task');
  const labelId = useId();
  return (
    <div className="relative flex items-center gap-1">
      <GroupLabel id={labelId}>Task:</GroupLabel>
      <SelectorButton labelId={labelId} open={open} onPress={toggle} onKeyDown={onTriggerKey} buttonRef={trigger}>
        {taskLabel(state.task)}
      </SelectorButton>
      {open && (
        <MenuPopover label="Task" className="top-8 right-0 flex w-40 flex-col gap-1 p-2">
          {TASKS.map((t) => (
            <OptionRow key={t.id} chosen={t.id === state.task} onChoose={() => dispatch({ type: 'taskChosen', task: t.id })}>
              {t.label}
            </OptionRow>
          ))}
        </MenuPopover>
      )}
    </div>
  );
}

export function ToolbarSelectors() {
  return (
    <div className="flex flex-wrap items-center gap-3">
      <ModelGroup />
      <LanguageGroup />
      <TaskGroup />
    </div>
  );
}
