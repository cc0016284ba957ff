// Generated from native/src/core/commands.h by lumaro_print_page_commands: do not edit.
// After changing a command there: cmake --build build --target update_page_commands

/** The arguments each command reads, by command name. */
export interface CommandArgs {
  transcribe_audio_base64: { audioBase64: string; modelName: string; language: string; task: string; wordTimestamps?: boolean };
  transcribe_local_file: { filePath: string; modelName: string; language: string; task: string; wordTimestamps?: boolean };
  start_native_recording: { deviceIndex: string };
  stop_native_recording: { modelName: string; language: string; task: string; wordTimestamps?: boolean };
  list_audio_devices: Record<string, never>;
  speak_text: { text: string; language: string; gender: string; rate: number };
  stop_speak: Record<string, never>;
  check_tts_availability: Record<string, never>;
  get_model_folder_path: Record<string, never>;
  open_model_folder: Record<string, never>;
  start_live_recording: { deviceIndex: string; modelName: string; language: string; task: string };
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
  set_dictation_settings: { modelName: string; language: string; task: string; deviceIndex: string; pressEnter?: boolean };
  dictation_status: Record<string, never>;
  set_dictation_shortcut: { shortcut: string; mode: string };
}

export type CommandName = keyof CommandArgs;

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
}
