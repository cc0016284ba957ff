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

export const MODEL_CARDS: ReadonlyArray<{ name: string; detail: string }> = [
  { name: 'Tiny / Tiny.en', detail: 'Size: ~75 MB | Speed: Fast' },
  { name: 'Base / Base.en', detail: 'Size: ~140 MB | Good balance' },
  { name: 'Small / Small.en', detail: 'Size: ~460 MB | Accurate' },
  { name: 'Medium / Medium.en', detail: 'Size: ~1.5 GB | Highly accurate' },
  { name: 'Large', detail: 'Size: ~3.0 GB | Maximum accuracy (requires strong CPU/GPU)' },
];

// package.json's version, which a build test holds to the project's own.
export const APP_VERSION: string = version;

export function isModelId(value: string): value is ModelId {
  return MODELS.some((m) => m.id === value);
}
