// Generated from native/src/core/commands.h by lumaro_print_page_commands: do not edit.
// After changing a command there: cmake --build build --target update_page_commands

/** The arguments each command reads, by command name. */
export interface CommandArgs {
  transcribe_audio_base64: { audioBase64: string; modelName: string; language: string; task: string; wordTimestamps?: boolean; loopGuard?: boolean; fasterLessExact?: boolean; vad?: boolean };
  transcribe_local_file: { filePath: string; modelName: string; language: string; task: string; wordTimestamps?: boolean; loopGuard?: boolean; fasterLessExact?: boolean; vad?: boolean };
  start_native_recording: { deviceIndex: string };
  stop_native_recording: { modelName: string; language: string; task: string; wordTimestamps?: boolean; loopGuard?: boolean; fasterLessExact?: boolean; vad?: boolean };
  list_audio_devices: Record<string, never>;
  speak_text: { text: string; language: string; gender: string; rate: number };
  stop_speak: Record<string, never>;
  check_tts_availability: Record<string, never>;
  get_model_folder_path: Record<string, never>;
  open_model_folder: Record<string, never>;
  start_live_recording: { deviceIndex: string; modelName: string; language: string; task: string; fasterLessExact?: boolean; loopGuard?: boolean };
  cancel_transcription: Record<string, never>;
  save_text_file: { suggestedName: string; text: string };
  choose_audio_files: Record<string, never>;
  choose_model_file: Record<string, never>;
  take_opened_files: Record<string, never>;
  list_models: Record<string, never>;
  download_model: { modelName: string };
  cancel_download: { modelName: string };
  delete_model: { modelName: string };
  import_model: { sourcePath: string };
  set_api_server: { enabled: boolean };
  set_dictation_settings: { modelName: string; language: string; task: string; deviceIndex: string; pressEnter?: boolean; typeAtStop?: boolean; paste?: boolean; fasterLessExact?: boolean; loopGuard?: boolean };
  dictation_status: Record<string, never>;
  set_dictation_shortcut: { shortcut: string; mode: string };
  set_spelling_settings: { vocabulary?: string; replacements?: string };
  open_media: { filePath: string };
  media_waveform: { token: string; buckets: number };
  convert_media: { token: string };
  forget_media: { filePath: string };
  keep_recording: Record<string, never>;
}

export type CommandName = keyof CommandArgs;

/** What each command resolves with, once core/replies.ts has checked it against REPLY_SHAPES. */
export interface CommandReplies {
  transcribe_audio_base64: { text?: string; language?: string; error?: string; segments?: Array<{ start: number; end: number; text: string; words?: Array<{ word: string; start: number; end: number; probability: number }>; suspect?: { reason: string; action: string } }> };
  transcribe_local_file: { text?: string; language?: string; error?: string; segments?: Array<{ start: number; end: number; text: string; words?: Array<{ word: string; start: number; end: number; probability: number }>; suspect?: { reason: string; action: string } }> };
  start_native_recording: string;
  stop_native_recording: { text?: string; language?: string; error?: string; segments?: Array<{ start: number; end: number; text: string; words?: Array<{ word: string; start: number; end: number; probability: number }>; suspect?: { reason: string; action: string } }> };
  list_audio_devices: { devices?: Array<{ index: number; name: string }>; error?: string };
  speak_text: null;
  stop_speak: null;
  check_tts_availability: boolean;
  get_model_folder_path: string;
  open_model_folder: null;
  start_live_recording: string;
  cancel_transcription: null;
  save_text_file: string;
  choose_audio_files: string[];
  choose_model_file: string;
  take_opened_files: string[];
  list_models: { folder: string; freeBytes: number; models: Array<{ name: string; label: string; sizeBytes: number; installed: boolean; present: boolean; multilingual: boolean; partialBytes: number; downloading: boolean; vocabularyMissing?: boolean; own?: boolean }> };
  download_model: null;
  cancel_download: null;
  delete_model: { freedBytes: number };
  import_model: { fileName: string };
  set_api_server: { running: boolean; address: string; error: string };
  set_dictation_settings: null;
  dictation_status: { state: string; backend: string; shortcut: string; shortcutMode: string };
  set_dictation_shortcut: null;
  set_spelling_settings: { kept: number; dropped: string[] };
  open_media: { token: string; url: string; converted: boolean };
  media_waveform: { duration: number; peaks: number[] };
  convert_media: { token: string; url: string; converted: boolean };
  forget_media: null;
  keep_recording: string;
}

/** A JSON value's expected shape; an optional key may be absent (or null). */
export type Shape = (
  | { type: 'string' | 'number' | 'integer' | 'boolean' }
  | { type: 'array'; items: Shape }
  | { type: 'object'; fields: Record<string, Shape> }
) & { optional?: boolean };

/** How a reply travels: null, a boolean, a text, or JSON text of a shape. */
export type ReplyShape = { kind: 'nothing' | 'boolean' | 'text' } | { kind: 'json'; shape: Shape };

export const REPLY_SHAPES: Record<CommandName, ReplyShape> = {
  transcribe_audio_base64: { kind: 'json', shape: { type: 'object', fields: { text: { type: 'string', optional: true }, language: { type: 'string', optional: true }, error: { type: 'string', optional: true }, segments: { type: 'array', items: { type: 'object', fields: { start: { type: 'number' }, end: { type: 'number' }, text: { type: 'string' }, words: { type: 'array', items: { type: 'object', fields: { word: { type: 'string' }, start: { type: 'number' }, end: { type: 'number' }, probability: { type: 'number' } } }, optional: true }, suspect: { type: 'object', fields: { reason: { type: 'string' }, action: { type: 'string' } }, optional: true } } }, optional: true } } } },
  transcribe_local_file: { kind: 'json', shape: { type: 'object', fields: { text: { type: 'string', optional: true }, language: { type: 'string', optional: true }, error: { type: 'string', optional: true }, segments: { type: 'array', items: { type: 'object', fields: { start: { type: 'number' }, end: { type: 'number' }, text: { type: 'string' }, words: { type: 'array', items: { type: 'object', fields: { word: { type: 'string' }, start: { type: 'number' }, end: { type: 'number' }, probability: { type: 'number' } } }, optional: true }, suspect: { type: 'object', fields: { reason: { type: 'string' }, action: { type: 'string' } }, optional: true } } }, optional: true } } } },
  start_native_recording: { kind: 'text' },
  stop_native_recording: { kind: 'json', shape: { type: 'object', fields: { text: { type: 'string', optional: true }, language: { type: 'string', optional: true }, error: { type: 'string', optional: true }, segments: { type: 'array', items: { type: 'object', fields: { start: { type: 'number' }, end: { type: 'number' }, text: { type: 'string' }, words: { type: 'array', items: { type: 'object', fields: { word: { type: 'string' }, start: { type: 'number' }, end: { type: 'number' }, probability: { type: 'number' } } }, optional: true }, suspect: { type: 'object', fields: { reason: { type: 'string' }, action: { type: 'string' } }, optional: true } } }, optional: true } } } },
  list_audio_devices: { kind: 'json', shape: { type: 'object', fields: { devices: { type: 'array', items: { type: 'object', fields: { index: { type: 'integer' }, name: { type: 'string' } } }, optional: true }, error: { type: 'string', optional: true } } } },
  speak_text: { kind: 'nothing' },
  stop_speak: { kind: 'nothing' },
  check_tts_availability: { kind: 'boolean' },
  get_model_folder_path: { kind: 'text' },
  open_model_folder: { kind: 'nothing' },
  start_live_recording: { kind: 'text' },
  cancel_transcription: { kind: 'nothing' },
  save_text_file: { kind: 'text' },
  choose_audio_files: { kind: 'json', shape: { type: 'array', items: { type: 'string' } } },
  choose_model_file: { kind: 'text' },
  take_opened_files: { kind: 'json', shape: { type: 'array', items: { type: 'string' } } },
  list_models: { kind: 'json', shape: { type: 'object', fields: { folder: { type: 'string' }, freeBytes: { type: 'integer' }, models: { type: 'array', items: { type: 'object', fields: { name: { type: 'string' }, label: { type: 'string' }, sizeBytes: { type: 'integer' }, installed: { type: 'boolean' }, present: { type: 'boolean' }, multilingual: { type: 'boolean' }, partialBytes: { type: 'integer' }, downloading: { type: 'boolean' }, vocabularyMissing: { type: 'boolean', optional: true }, own: { type: 'boolean', optional: true } } } } } } },
  download_model: { kind: 'nothing' },
  cancel_download: { kind: 'nothing' },
  delete_model: { kind: 'json', shape: { type: 'object', fields: { freedBytes: { type: 'integer' } } } },
  import_model: { kind: 'json', shape: { type: 'object', fields: { fileName: { type: 'string' } } } },
  set_api_server: { kind: 'json', shape: { type: 'object', fields: { running: { type: 'boolean' }, address: { type: 'string' }, error: { type: 'string' } } } },
  set_dictation_settings: { kind: 'nothing' },
  dictation_status: { kind: 'json', shape: { type: 'object', fields: { state: { type: 'string' }, backend: { type: 'string' }, shortcut: { type: 'string' }, shortcutMode: { type: 'string' } } } },
  set_dictation_shortcut: { kind: 'nothing' },
  set_spelling_settings: { kind: 'json', shape: { type: 'object', fields: { kept: { type: 'integer' }, dropped: { type: 'array', items: { type: 'string' } } } } },
  open_media: { kind: 'json', shape: { type: 'object', fields: { token: { type: 'string' }, url: { type: 'string' }, converted: { type: 'boolean' } } } },
  media_waveform: { kind: 'json', shape: { type: 'object', fields: { duration: { type: 'number' }, peaks: { type: 'array', items: { type: 'number' } } } } },
  convert_media: { kind: 'json', shape: { type: 'object', fields: { token: { type: 'string' }, url: { type: 'string' }, converted: { type: 'boolean' } } } },
  forget_media: { kind: 'nothing' },
  keep_recording: { kind: 'text' },
};

/** The detail of each native event, sent as a CustomEvent named `lumaro:<name>` on window. */
export interface NativeEvents {
  'speech-ended': { ok: boolean; message: string };
  'recording-ended': { reason: string };
  'input-level': { rmsDb: number; peakDb: number };
  'live-text': { committed: string; tail: string; behind: boolean };
  'progress': { job: string; file: string; phase: string; done: number; total: number; elapsedMs: number; etaMs: number };
  'segment': { job: string; start: number; end: number; text: string };
  'open-files': { paths: string[] };
  'download': { model: string; receivedBytes: number; totalBytes: number; bytesPerSecond: number; state: string; message: string };
  'stop-recording': Record<string, never>;
  'recording-source-moved': { source: string };
  'dictation': { text: string; error: string };
  'media-conversion': { token: string; done: number; total: number; state: string; message: string };
}
