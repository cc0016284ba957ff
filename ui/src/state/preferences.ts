import { isModelId } from './catalog';
import { READY_MESSAGE } from './rules';
import type { Store } from './store';
import { parseStoredHistory, parseStoredRate, rateStoredText, themeFromStored } from './stored';
import type { PageState } from './types';

export const KEYS = {
  transcript: 'talvik_transcript',
  darkTheme: 'talvik_dark_theme',
  deletedHistory: 'talvik_deleted_history',
  defaultModel: 'lumaro_voice_default_model',
  ttsGender: 'lumaro_voice_tts_gender',
  ttsRate: 'lumaro_voice_tts_rate',
} as const;

/** The page's persistent text store (local storage in the web view). */
export interface PrefStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

/** Local storage can be missing or refuse writes (quota, privacy settings);
 *  the page then runs on its initial values instead of breaking. */
export function browserPrefStore(storage: Storage | undefined): PrefStore {
  return {
    get(key) {
      try {
        return storage?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        storage?.setItem(key, value);
      } catch (e) {
        console.error(`Could not store ${key}:`, e);
      }
    },
  };
}

export function initialState(prefs: PrefStore, systemPrefersDark: boolean): PageState {
  const model = prefs.get(KEYS.defaultModel);
  const gender = prefs.get(KEYS.ttsGender);
  return {
    transcript: prefs.get(KEYS.transcript) || READY_MESSAGE,
    modelName: model && isModelId(model) ? model : 'base',
    language: 'en',
    task: 'transcribe',
    darkTheme: themeFromStored(prefs.get(KEYS.darkTheme), systemPrefersDark),
    wordWrap: true,
    autoCopy: false,
    appendMode: true,
    fontSize: 15,
    devices: [],
    selectedDevice: 'default',
    activity: { recording: null, processing: false, speaking: false },
    inputLevel: null,
    ttsAvailable: true,
    ttsGender: gender === 'male' ? 'male' : 'female',
    ttsRate: parseStoredRate(prefs.get(KEYS.ttsRate)),
    openPopover: null,
    settingsExpanded: true,
    modelFolderPath: '',
    modelsManagerOpen: false,
    modelsOnDisk: null,
    downloads: {},
    confirm: null,
    confirmAnswer: null,
    supportOpen: false,
    messageModal: { title: '', message: '' },
    messageModalOpen: false,
    deletedHistory: parseStoredHistory(prefs.get(KEYS.deletedHistory)),
    status: { text: 'Lumaro Rorev online.', type: 'info' },
    toast: null,
    caretToEndRequests: 0,
    toastSerial: 0,
  };
}

/** The five values written at start-up and on every change, in their stored form. */
export function storedValues(state: PageState): Array<[string, string]> {
  return [
    [KEYS.transcript, state.transcript],
    [KEYS.darkTheme, state.darkTheme ? 'true' : 'false'],
    [KEYS.deletedHistory, JSON.stringify(state.deletedHistory)],
    [KEYS.ttsGender, state.ttsGender],
    [KEYS.ttsRate, rateStoredText(state.ttsRate)],
  ];
}

/** Writes the five values at once, then each one again whenever it changes, so
 *  that after the first run all five keys exist. Returns the unsubscribe. */
export function keepStored(store: Store, prefs: PrefStore): () => void {
  const written = new Map<string, string>();
  const write = () => {
    for (const [key, value] of storedValues(store.getState())) {
      if (written.get(key) === value) continue;
      written.set(key, value);
      prefs.set(key, value);
    }
  };
  write();
  return store.subscribe(write);
}
