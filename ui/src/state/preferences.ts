import { isModelId } from './catalog';
import { READY_MESSAGE } from './rules';
import type { Store } from './store';
import { parseStoredHistory, parseStoredRate, rateStoredText, themeFromStored } from './stored';
import { IDLE_JOB } from './job';
import { parseStoredBlockMap, parseStoredBlocks, parseStoredFormat } from './storedTimed';
import { standingBlocks } from './timedState';
import type { PageState } from './types';

export const KEYS = {
  transcript: 'talvik_transcript',
  darkTheme: 'talvik_dark_theme',
  deletedHistory: 'talvik_deleted_history',
  defaultModel: 'lumaro_voice_default_model',
  ttsGender: 'lumaro_voice_tts_gender',
  ttsRate: 'lumaro_voice_tts_rate',
  liveMode: 'lumaro_voice_live_mode',
  serveOtherApps: 'lumaro_voice_serve_other_apps',
  timedLog: 'lumaro_voice_timed_log',
  timedHistory: 'lumaro_voice_timed_history',
  exportFormat: 'lumaro_voice_export_format',
  wordTimings: 'lumaro_voice_word_timings',
  fasterLessExact: 'lumaro_voice_faster_less_exact',
  loopGuard: 'lumaro_voice_loop_guard',
  skipSilence: 'lumaro_voice_skip_silence',
  showTimestamps: 'lumaro_voice_show_timestamps',
  dictationPressEnter: 'lumaro_voice_dictation_press_enter',
  dictationTypeAtStop: 'lumaro_voice_dictation_type_at_stop',
  vocabulary: 'lumaro_voice_vocabulary',
  replacements: 'lumaro_voice_replacements',
  dictationPaste: 'lumaro_voice_dictation_paste',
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
  const deletedHistory = parseStoredHistory(prefs.get(KEYS.deletedHistory));
  return {
    transcript: prefs.get(KEYS.transcript) || READY_MESSAGE,
    modelName: model && isModelId(model) ? model : 'base',
    // Whether it is one of the user's own is known only once the folder is listed.
    pendingDefaultModel: model && !isModelId(model) ? model : null,
    language: 'en',
    task: 'transcribe',
    darkTheme: themeFromStored(prefs.get(KEYS.darkTheme), systemPrefersDark),
    wordWrap: true,
    autoCopy: false,
    appendMode: true,
    fontSize: 15,
    devices: [],
    selectedDevice: 'default',
    liveMode: prefs.get(KEYS.liveMode) === 'true',
    serveOtherApps: prefs.get(KEYS.serveOtherApps) === 'true',
    apiServer: null,
    live: null,
    activity: { recording: null, starting: false, processing: false, speaking: false },
    job: IDLE_JOB,
    inputLevel: null,
    ttsAvailable: true,
    ttsGender: gender === 'male' ? 'male' : 'female',
    ttsRate: parseStoredRate(prefs.get(KEYS.ttsRate)),
    openPopover: null,
    settingsExpanded: true,
    modelFolderPath: '',
    modelsOnDisk: null,
    downloads: {},
    dialogs: [],
    confirmAnswer: null,
    deletedHistory,
    status: { text: 'Lumaro Rorev online.', type: 'info' },
    toast: null,
    caretToEndRequests: 0,
    toastSerial: 0,
    timedLog: parseStoredBlocks(prefs.get(KEYS.timedLog)),
    timedHistory: parseStoredBlockMap(prefs.get(KEYS.timedHistory), deletedHistory),
    corrections: [],
    showTimestamps: prefs.get(KEYS.showTimestamps) === 'true',
    exportFormat: parseStoredFormat(prefs.get(KEYS.exportFormat)),
    wordTimings: prefs.get(KEYS.wordTimings) === 'true',
    fasterLessExact: prefs.get(KEYS.fasterLessExact) === 'true',
    // On unless turned off.
    loopGuard: prefs.get(KEYS.loopGuard) !== 'false',
    skipSilence: prefs.get(KEYS.skipSilence) === 'true',
    dictationPressEnter: prefs.get(KEYS.dictationPressEnter) === 'true',
    dictationTypeAtStop: prefs.get(KEYS.dictationTypeAtStop) === 'true',
    vocabulary: prefs.get(KEYS.vocabulary) ?? '',
    replacements: prefs.get(KEYS.replacements) ?? '',
    spellingCheck: { dropped: [], problem: '' },
    dictationPaste: prefs.get(KEYS.dictationPaste) === 'true',
  };
}

// The timed records can be large and the state changes ten times a second
// while recording: their stored form is made again only when they or the text change.
const timedLogText = new WeakMap<PageState['timedLog'], { transcript: string; text: string }>();

function storedTimedLog(state: PageState): string {
  const known = timedLogText.get(state.timedLog);
  if (known && known.transcript === state.transcript) return known.text;
  const text = JSON.stringify(standingBlocks(state));
  timedLogText.set(state.timedLog, { transcript: state.transcript, text });
  return text;
}

const timedHistoryText = new WeakMap<PageState['timedHistory'], string>();

function storedTimedHistory(state: PageState): string {
  let text = timedHistoryText.get(state.timedHistory);
  if (text === undefined) {
    text = JSON.stringify(state.timedHistory);
    timedHistoryText.set(state.timedHistory, text);
  }
  return text;
}

/** The values written at start-up and on every change, in their stored form. */
export function storedValues(state: PageState): Array<[string, string]> {
  return [
    [KEYS.transcript, state.transcript],
    [KEYS.darkTheme, state.darkTheme ? 'true' : 'false'],
    [KEYS.deletedHistory, JSON.stringify(state.deletedHistory)],
    [KEYS.ttsGender, state.ttsGender],
    [KEYS.ttsRate, rateStoredText(state.ttsRate)],
    [KEYS.serveOtherApps, state.serveOtherApps ? 'true' : 'false'],
    // Only what still stands in the log: edited-away records are not carried on.
    [KEYS.timedLog, storedTimedLog(state)],
    [KEYS.timedHistory, storedTimedHistory(state)],
    [KEYS.exportFormat, state.exportFormat],
    [KEYS.wordTimings, state.wordTimings ? 'true' : 'false'],
    [KEYS.fasterLessExact, state.fasterLessExact ? 'true' : 'false'],
    [KEYS.loopGuard, state.loopGuard ? 'true' : 'false'],
    [KEYS.skipSilence, state.skipSilence ? 'true' : 'false'],
    [KEYS.showTimestamps, state.showTimestamps ? 'true' : 'false'],
    [KEYS.dictationPressEnter, state.dictationPressEnter ? 'true' : 'false'],
    [KEYS.dictationTypeAtStop, state.dictationTypeAtStop ? 'true' : 'false'],
    [KEYS.vocabulary, state.vocabulary],
    [KEYS.replacements, state.replacements],
    [KEYS.dictationPaste, state.dictationPaste ? 'true' : 'false'],
  ];
}

/** Writes the values at once, then each one again whenever it changes, so
 *  that after the first run all their keys exist. Returns the unsubscribe. */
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
