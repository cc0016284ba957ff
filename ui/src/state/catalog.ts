import { version } from '../../package.json';
import { MENU_MODELS, MODEL_TABLE } from './models.gen';
import type { ModelsOnDisk } from './models';
import type { LanguageId, ModelId, TaskId } from './types';

export const MODELS: ReadonlyArray<{ id: ModelId; label: string }> = MENU_MODELS;

/** The model menu: the official models, then each checkpoint of the user's own
 *  the folder listing reports, by its name. */
export function modelChoices(listing: ModelsOnDisk | null): ReadonlyArray<{ id: string; label: string }> {
  const own = (listing?.models ?? []).filter((m) => m.own === true).map((m) => ({ id: m.name, label: m.label }));
  return [...MODELS, ...own];
}

export const LANGUAGES: ReadonlyArray<{ id: LanguageId; label: string }> = [
  { id: 'auto', label: 'Auto Detect' },
  { id: 'en', label: 'English' },
  { id: 'hi', label: 'Hindi' },
  { id: 'mr', label: 'Marathi' },
];

export const TASKS: ReadonlyArray<{ id: TaskId; label: string }> = [
  { id: 'transcribe', label: 'Transcribe' },
  { id: 'translate', label: 'Translate to EN' },
];

/** The size of an official model's file, from the engine's model table. */
function tableSize(name: (typeof MODEL_TABLE)[number]['name']): number {
  return MODEL_TABLE.find((m) => m.name === name)?.sizeBytes ?? 0;
}

/** The cards' sizes are the multilingual files' (the English-only ones differ
 *  by a few kB), shown by the same formatter as every other size. */
export const MODEL_CARDS: ReadonlyArray<{ name: string; sizeBytes: number; note: string }> = [
  { name: 'Tiny / Tiny.en', sizeBytes: tableSize('tiny'), note: 'Speed: Fast' },
  { name: 'Base / Base.en', sizeBytes: tableSize('base'), note: 'Good balance' },
  { name: 'Small / Small.en', sizeBytes: tableSize('small'), note: 'Accurate' },
  { name: 'Medium / Medium.en', sizeBytes: tableSize('medium'), note: 'Highly accurate' },
  { name: 'Large', sizeBytes: tableSize('large'), note: 'Maximum accuracy (requires strong CPU/GPU)' },
];

// package.json's version, which a build test holds to the project's own.
export const APP_VERSION: string = version;

export function isModelId(value: string): value is ModelId {
  return MODELS.some((m) => m.id === value);
}
