// The one place that knows how the page reaches the native side. Everything
// else goes through `callNative` or the typed wrappers built on it.

import type { CommandArgs as DeclaredArgs, CommandName } from './commands.gen';
import { readReply, wireValue, type CommandReplies, type WireValue } from './replies';
import { SIMULATED_DEVICES, SIMULATED_SEGMENTS, SIMULATED_TEXT, SIMULATION_DELAY_MS, simulatedAnswers } from './simulation';

export type { CommandName, CommandReplies };
export type CommandArgs = Record<string, string | number | boolean>;
/** What a command resolves with on the wire: text, a boolean, or nothing (null). */
export type NativeValue = WireValue;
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

export { SIMULATED_DEVICES, SIMULATED_SEGMENTS, SIMULATED_TEXT, SIMULATION_DELAY_MS };

const simulated = simulatedAnswers();

function simulate<N extends CommandName>(name: N): Promise<NativeValue> {
  return simulated[name]().then((reply) => wireValue(name, reply));
}

/** No time-out, no retry, no parsing: the outcome of the bridge, as it is. */
export function callNative(name: CommandName, args: CommandArgs = {}): Promise<NativeValue> {
  if (isNativeBridgePresent()) {
    return window.__LUMARO_BRIDGE__!.invoke(name, args);
  }
  return simulate(name);
}

/** How a dictation types: Enter after its text; all of it at the stop;
 *  pasted through the clipboard (put back afterwards) instead of typed. */
export interface DictationTyping {
  pressEnter: boolean;
  typeAtStop: boolean;
  paste: boolean;
}

export interface TranscribeArgs {
  modelName: string;
  language: string;
  task: string;
  /** Asks for word timings; the key is sent only then, so a plain request keeps its keys. */
  wordTimestamps?: boolean;
  /** False: suspect passages are marked, not repaired; sent only then, the engine repairs by default. */
  loopGuard?: boolean;
  /** Asks for the engine's faster, slightly less exact compute type; sent only when asked, likewise. */
  fasterLessExact?: boolean;
  /** True: stretches without speech are left out of a file or recording; sent only then, off by default. */
  vad?: boolean;
}

const fasterKey = (a: TranscribeArgs) => (a.fasterLessExact ? { fasterLessExact: true } : {});

const askedKeys = (a: TranscribeArgs) => ({
  ...(a.wordTimestamps ? { wordTimestamps: true } : {}),
  ...(a.loopGuard === false ? { loopGuard: false } : {}),
  ...fasterKey(a),
  ...(a.vad ? { vad: true } : {}),
});

// Live text always skips what has no speech; only the guard follows the setting.
const guardKey = (a: TranscribeArgs) => (a.loopGuard === false ? { loopGuard: false } : {});

/** One typed function per command the page calls, over any `CallNative`, so
 *  the flows can be driven by a fake in tests. Each sends exactly the keys the
 *  native declaration lists (commands.gen.ts), or the build fails, and
 *  resolves with the declared reply, checked by the one reader (replies.ts). */
export function nativeCommands(callAny: CallNative) {
  const call = <N extends CommandName>(
    name: N,
    ...args: DeclaredArgs[N] extends Record<string, never> ? [] : [DeclaredArgs[N]]
  ): Promise<CommandReplies[N]> => callAny(name, args[0]).then((value) => readReply(name, value));
  return {
    transcribeAudioBase64: (audioBase64: string, a: TranscribeArgs) =>
      call('transcribe_audio_base64', { audioBase64, modelName: a.modelName, language: a.language, task: a.task, ...askedKeys(a) }),
    transcribeLocalFile: (filePath: string, a: TranscribeArgs) =>
      call('transcribe_local_file', { filePath, modelName: a.modelName, language: a.language, task: a.task, ...askedKeys(a) }),
    startNativeRecording: (deviceIndex: string) => call('start_native_recording', { deviceIndex }),
    startLiveRecording: (deviceIndex: string, a: TranscribeArgs) =>
      call('start_live_recording', { deviceIndex, modelName: a.modelName, language: a.language, task: a.task, ...fasterKey(a), ...guardKey(a) }),
    stopNativeRecording: (a: TranscribeArgs) =>
      call('stop_native_recording', { modelName: a.modelName, language: a.language, task: a.task, ...askedKeys(a) }),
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
    /** The chosen paths, none when the user cancelled. */
    chooseAudioFiles: () => call('choose_audio_files'),
    /** The chosen checkpoint's path, '' when the user cancelled. */
    chooseModelFile: () => call('choose_model_file'),
    /** The files opened with the app before the page listened. */
    takeOpenedFiles: () => call('take_opened_files'),
    listModels: () => call('list_models'),
    downloadModel: (modelName: string) => call('download_model', { modelName }),
    cancelDownload: (modelName: string) => call('cancel_download', { modelName }),
    deleteModel: (modelName: string) => call('delete_model', { modelName }),
    importModel: (sourcePath: string) => call('import_model', { sourcePath }),
    setDictationSettings: (deviceIndex: string, a: TranscribeArgs, typing: DictationTyping) =>
      call('set_dictation_settings', {
        deviceIndex, modelName: a.modelName, language: a.language, task: a.task, ...typing, ...fasterKey(a), ...guardKey(a),
      }),
    dictationStatus: () => call('dictation_status'),
    /** `vocabulary`: one entry a line; `replacements`: JSON [["from", "to"], ...]. */
    setSpellingSettings: (vocabulary: string, replacements: string) =>
      call('set_spelling_settings', { vocabulary, replacements }),
    /** `shortcut` as "Ctrl+Alt+D", '' for none; `mode` "toggle" or "hold". */
    setDictationShortcut: (shortcut: string, mode: string) => call('set_dictation_shortcut', { shortcut, mode }),
    /** Starts or stops the server other apps on this computer use. */
    setApiServer: (enabled: boolean) => call('set_api_server', { enabled }),
    /** The address the player plays a file the user opened or recorded from. */
    openMedia: (filePath: string) => call('open_media', { filePath }),
    mediaWaveform: (token: string, buckets: number) => call('media_waveform', { token, buckets }),
    convertMedia: (token: string) => call('convert_media', { token }),
    forgetMedia: (filePath: string) => call('forget_media', { filePath }),
    /** The recording just transcribed, kept as a file of its own for playback: its path. */
    keepRecording: () => call('keep_recording'),
  };
}

export type NativeCommands = ReturnType<typeof nativeCommands>;
