import { version } from '../../package.json';
import type { ModelsOnDisk } from './models';
import type { LanguageId, ModelId, TaskId } from './types';

export const MODELS: ReadonlyArray<{ id: ModelId; label: string }> = [
  { id: 'tiny', label: 'Tiny (fastest)' },
  { id: 'tiny.en', label: 'Tiny English' },
  { id: 'base', label: 'Base' },
  { id: 'base.en', label: 'Base English' },
  { id: 'small', label: 'Small' },
  { id: 'small.en', label: 'Small English' },
  { id: 'medium', label: 'Medium' },
  { id: 'medium.en', label: 'Medium English' },
  { id: 'large', label: 'Large (accurate)' },
];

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

/** The cards' sizes are the multilingual files' (the English-only ones differ
 *  by a few kB), shown by the same formatter as every other size. */
export const MODEL_CARDS: ReadonlyArray<{ name: string; sizeBytes: number; note: string }> = [
  { name: 'Tiny / Tiny.en', sizeBytes: 75572083, note: 'Speed: Fast' },
  { name: 'Base / Base.en', sizeBytes: 145262807, note: 'Good balance' },
  { name: 'Small / Small.en', sizeBytes: 483617219, note: 'Accurate' },
  { name: 'Medium / Medium.en', sizeBytes: 1528008539, note: 'Highly accurate' },
  { name: 'Large', sizeBytes: 3087371615, note: 'Maximum accuracy (requires strong CPU/GPU)' },
];

// package.json's version, which a build test holds to the project's own.
export const APP_VERSION: string = version;

export function isModelId(value: string): value is ModelId {
  return MODELS.some((m) => m.id === value);
}
