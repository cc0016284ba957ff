// The one place that knows how the page reaches the native side. Everything
// else goes through `callNative` or the typed wrappers built on it.

import type { CommandArgs as DeclaredArgs, CommandName } from './commands.gen';
import { SIMULATED_SEGMENTS, SIMULATED_TEXT, simulatedTranscriber } from './simulation';

export type { CommandName };
export type CommandArgs = Record<string, string | number | boolean>;
/** What a command resolves with: text, a boolean, or nothing (null). */
export type NativeValue = string | boolean | null;
export type CallNative = (name: CommandName, args?: CommandArgs) => Promise<NativeValue>;

interface NativeBridge {
  invoke(name: string, args: CommandArgs): Promise<NativeValue>;
}

declare global {
  interface Window {
    __LUMARO_BRIDGE__?: NativeBridge;
  }
}

/** Looked up on every call: the host injects the bridge at document start, and
 *  a page opened in a plain browser never gets one. */
export function isNativeBridgePresent(): boolean {
  return typeof window !== 'undefined' && window.__LUMARO_BRIDGE__ != null;
}

export const SIMULATED_DEVICES = [
  { index: 0, name: 'Default System Microphone' },
  { index: 1, name: 'USB Audio Device - Mic Input' },
  { index: 2, name: 'Built-in Audio Analog Stereo' },
];

export { SIMULATED_SEGMENTS, SIMULATED_TEXT };

export const SIMULATION_DELAY_MS = 2000;

const simulatedJobs = simulatedTranscriber(SIMULATION_DELAY_MS);
const MB = 1024 * 1024;

/** The model folder the simulation shows: some models there, one half
 *  downloaded, and a checkpoint of the user's own after the official ones. */
export const SIMULATED_MODELS = {
  folder: '~/.cache/whisper',
  freeBytes: 20480 * MB,
  models: [
    ...[
      ['tiny.en', 'Tiny English', 75571315, true, false, 0],
      ['tiny', 'Tiny', 75572083, true, true, 0],
      ['base.en', 'Base English', 145261783, false, false, 0],
      ['base', 'Base', 145262807, true, true, 0],
      ['small.en', 'Small English', 483615683, false, false, 0],
      ['small', 'Small', 483617219, false, true, 120 * MB],
      ['medium.en', 'Medium English', 1528006491, false, false, 0],
      ['medium', 'Medium', 1528008539, false, true, 0],
      ['large-v1', 'Large v1', 3086999982, false, true, 0],
      ['large-v2', 'Large v2', 3086999982, false, true, 0],
      ['large', 'Large (v3)', 3087371615, false, true, 0],
      ['turbo', 'Turbo (large-v3-turbo)', 0, false, true, 0],
    ].map(([name, label, sizeBytes, installed, multilingual, partialBytes]) => ({
      name, label, sizeBytes, installed, present: installed, multilingual, partialBytes, downloading: false,
    })),
    {
      name: 'my-own', label: 'my-own (your own)', sizeBytes: 151252367, installed: true, present: true,
      multilingual: true, partialBytes: 0, downloading: false, own: true,
    },
  ],
};

/** Commands of the models manager that answer at once with nothing. */
const SIMULATED_NOTHING: ReadonlySet<CommandName> = new Set<CommandName>([
  'download_model', 'cancel_download', 'set_dictation_settings', 'set_dictation_shortcut',
]);

function simulate(name: CommandName): Promise<NativeValue> {
  if (name === 'list_audio_devices') {
    return Promise.resolve(JSON.stringify({ devices: SIMULATED_DEVICES }));
  }
  if (name === 'cancel_transcription') {
    simulatedJobs.cancel();
    return Promise.resolve(null);
  }
  if (name === 'transcribe_audio_base64' || name === 'transcribe_local_file' || name === 'stop_native_recording') {
    return simulatedJobs.transcribe();
  }
  // A browser has no save dialog to offer: nothing is saved, as when cancelled.
  if (name === 'save_text_file') return Promise.resolve('');
  if (name === 'choose_audio_files' || name === 'take_opened_files') return Promise.resolve('[]');
  if (name === 'choose_model_file') return Promise.resolve('');
  if (name === 'list_models') return Promise.resolve(JSON.stringify(SIMULATED_MODELS));
  if (SIMULATED_NOTHING.has(name)) return Promise.resolve(null);
  if (name === 'delete_model') return Promise.resolve(JSON.stringify({ freedBytes: 0 }));
  if (name === 'import_model') return Promise.reject('Adding a model needs the desktop app.');
  if (name === 'dictation_status') return Promise.reject('Dictation needs the desktop app.');
  return new Promise((resolve) => {
    setTimeout(() => resolve(JSON.stringify({ text: SIMULATED_TEXT, language: 'en', segments: SIMULATED_SEGMENTS })), SIMULATION_DELAY_MS);
  });
}

/** No time-out, no retry, no parsing: the outcome of the bridge, as it is. */
export function callNative(name: CommandName, args: CommandArgs = {}): Promise<NativeValue> {
  if (isNativeBridgePresent()) {
    return window.__LUMARO_BRIDGE__!.invoke(name, args);
  }
  return simulate(name);
}

export interface TranscribeArgs {
  modelName: string;
  language: string;
  task: string;
  /** Asks for word timings; the key is sent only then, so a plain request keeps its keys. */
  wordTimestamps?: boolean;
}

const wordsAsked = (a: TranscribeArgs) => (a.wordTimestamps ? { wordTimestamps: true } : {});

/** One typed function per command the page calls, over any `CallNative`, so
 *  the flows can be driven by a fake in tests. Each sends exactly the keys the
 *  native declaration lists (commands.gen.ts), or the build fails. */
export function nativeCommands(callAny: CallNative) {
  const call = <N extends CommandName>(name: N, ...args: DeclaredArgs[N] extends Record<string, never> ? [] : [DeclaredArgs[N]]) =>
    callAny(name, args[0]);
  return {
    transcribeAudioBase64: (audioBase64: string, a: TranscribeArgs) =>
      call('transcribe_audio_base64', { audioBase64, modelName: a.modelName, language: a.language, task: a.task, ...wordsAsked(a) }),
    transcribeLocalFile: (filePath: string, a: TranscribeArgs) =>
      call('transcribe_local_file', { filePath, modelName: a.modelName, language: a.language, task: a.task, ...wordsAsked(a) }),
    startNativeRecording: (deviceIndex: string) => call('start_native_recording', { deviceIndex }),
    startLiveRecording: (deviceIndex: string, a: TranscribeArgs) =>
      call('start_live_recording', { deviceIndex, modelName: a.modelName, language: a.language, task: a.task }),
    stopNativeRecording: (a: TranscribeArgs) =>
      call('stop_native_recording', { modelName: a.modelName, language: a.language, task: a.task, ...wordsAsked(a) }),
    listAudioDevices: () => call('list_audio_devices'),
    speakText: (text: string, language: string, gender: string, rate: number) =>
      call('speak_text', { text, language, gender, rate }),
    stopSpeak: () => call('stop_speak'),
    checkTtsAvailability: () => call('check_tts_availability'),
    getModelFolderPath: () => call('get_model_folder_path'),
    openModelFolder: () => call('open_model_folder'),
    cancelTranscription: () => call('cancel_transcription'),
    /** The saved path, or '' when the user cancelled the dialog. */
    saveTextFile: (suggestedName: string, text: string) => call('save_text_file', { suggestedName, text }),
    /** A JSON array of the chosen paths, '[]' when the user cancelled. */
    chooseAudioFiles: () => call('choose_audio_files'),
    /** The chosen checkpoint's path, '' when the user cancelled. */
    chooseModelFile: () => call('choose_model_file'),
    /** A JSON array of the files opened with the app before the page listened. */
    takeOpenedFiles: () => call('take_opened_files'),
    listModels: () => call('list_models'),
    downloadModel: (modelName: string) => call('download_model', { modelName }),
    cancelDownload: (modelName: string) => call('cancel_download', { modelName }),
    deleteModel: (modelName: string) => call('delete_model', { modelName }),
    importModel: (sourcePath: string) => call('import_model', { sourcePath }),
    setDictationSettings: (deviceIndex: string, a: TranscribeArgs) =>
      call('set_dictation_settings', { deviceIndex, modelName: a.modelName, language: a.language, task: a.task }),
    /** {"state", "backend": the typing backend in use, "shortcut", "shortcutMode"} */
    dictationStatus: () => call('dictation_status'),
    /** `shortcut` as "Ctrl+Alt+D", '' for none; `mode` "toggle" or "hold". */
    setDictationShortcut: (shortcut: string, mode: string) => call('set_dictation_shortcut', { shortcut, mode }),
  };
}

export type NativeCommands = ReturnType<typeof nativeCommands>;
