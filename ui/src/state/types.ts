import type { JobView } from './job';
import type { ExportFormat } from '../timing/formats';
import type { Segment, TimedBlock } from '../timing/segments';
import type { ConfirmRequest, DownloadReport, ModelsOnDisk } from './models';

/** The official models the menu always offers, from the engine's model table;
 *  a checkpoint of the user's own is chosen by its name (any string the folder
 *  listing reports). */
export type { ModelId } from './models.gen';
export type LanguageId = 'auto' | 'en' | 'hi' | 'mr';
export type TaskId = 'transcribe' | 'translate';
export type PopoverId = 'tts' | 'model' | 'language' | 'task' | 'device';
export type DialogId = 'message' | 'confirm' | 'export' | 'support' | 'models';
export type StatusType = 'info' | 'success' | 'error';
export type ToastType = 'success' | 'error';
export type Gender = 'female' | 'male';

export interface HistoryEntry {
  id: string;
  text: string;
  timestamp: string;
}

export interface Device {
  index: number;
  name: string;
}

/** What is running. The three go on independently: a recording may start while
 *  the last one is still transcribed, and a reading goes on through both. */
export interface Activity {
  /** The running recording and its clock; null when none runs. */
  recording: { seconds: number } | null;
  /** Record was pressed and the recorder has not answered yet (a missing
   *  model's question and download come first). */
  starting: boolean;
  /** A transcription is under way (the first one to finish clears it). */
  processing: boolean;
  speaking: boolean;
}

/** The recorder's last reported input level, in dBFS, and how long it has
 *  stayed quiet (on the clock of the events' arrival, in ms). */
export interface InputLevel {
  rmsDb: number;
  peakDb: number;
  quietSince: number | null;
  /** Quiet for long enough that the device is probably not the one meant. */
  silent: boolean;
}

/** The text of a live recording so far: `committed` stays, `tail` may change;
 *  `behind` while the machine cannot keep up with the speech. */
export interface LiveText {
  committed: string;
  tail: string;
  behind: boolean;
}

/** The message dialog shows plain text, or one of the two built-in pages. */
export type MessageBody = string | { page: 'guide' } | { page: 'credits' };

/** An open dialog, with what it shows. */
export type Dialog =
  | { id: 'models' }
  | { id: 'support' }
  | { id: 'export' }
  /** A question a flow waits on. */
  | { id: 'confirm'; request: ConfirmRequest }
  | { id: 'message'; title: string; message: MessageBody };

export interface PageState {
  transcript: string;
  /** An official ModelId or the name of one of the user's own checkpoints. */
  modelName: string;
  /** A stored default that names no official model: chosen once the folder
   *  listing shows it as one of the user's own, dropped otherwise. */
  pendingDefaultModel: string | null;
  language: LanguageId;
  task: TaskId;
  darkTheme: boolean;
  wordWrap: boolean;
  autoCopy: boolean;
  appendMode: boolean;
  fontSize: number;
  devices: Device[];
  selectedDevice: string;
  activity: Activity;
  /** Recordings are transcribed while they are made (a stored preference). */
  liveMode: boolean;
  /** The live text of the running recording, kept until its result lands; null otherwise. */
  live: LiveText | null;
  /** The transcription being waited for (job.ts). */
  job: JobView;
  /** Null until the running recording reports a level, and once it ends. */
  inputLevel: InputLevel | null;
  ttsAvailable: boolean;
  ttsGender: Gender;
  ttsRate: number;
  /** "Serve other apps on this computer": the native side runs the API server. */
  serveOtherApps: boolean;
  /** What the native side last said of that server; null until it has answered. */
  apiServer: { address: string; error: string } | null;
  openPopover: PopoverId | null;
  settingsExpanded: boolean;
  modelFolderPath: string;
  /** Null until the native side has listed the model folder. */
  modelsOnDisk: ModelsOnDisk | null;
  /** The last report of each model's download, by model name. */
  downloads: Record<string, DownloadReport>;
  /** The open dialogs, bottom to top, each at most once (rules.ts keeps their order). */
  dialogs: Dialog[];
  /** How the last question was answered (Escape and Cancel say no). */
  confirmAnswer: { id: number; yes: boolean } | null;
  deletedHistory: HistoryEntry[];
  status: { text: string; type: StatusType };
  toast: { message: string; type: ToastType; id: number } | null;
  /** Bumped when the page itself replaces the text: the editor then moves the caret to the end. */
  caretToEndRequests: number;
  toastSerial: number;
  /** The transcriptions added to the log since it was last replaced, in order. */
  timedLog: TimedBlock[];
  /** The transcriptions of each deleted history entry, by its id. */
  timedHistory: Record<string, TimedBlock[]>;
  /** The segments corrected in the timed view, each as it was before, latest last: what undo puts back. */
  corrections: Correction[];
  showTimestamps: boolean;
  exportFormat: ExportFormat;
  /** Transcriptions ask the engine for word timings, which a JSON export then carries. */
  wordTimings: boolean;
  /** "Faster, slightly less exact": transcriptions ask the engine for its faster compute type. */
  fasterLessExact: boolean;
  /** The engine decodes loops again and drops the copies that remain; off, it only marks them. */
  loopGuard: boolean;
  /** Files and recordings leave out the stretches in which the voice detector hears no speech. */
  skipSilence: boolean;
  /** A dictation into another window ends with Enter when it typed something. */
  dictationPressEnter: boolean;
  /** A dictation types all its text when it stops rather than word by word. */
  dictationTypeAtStop: boolean;
  /** Words and names the engine is told to expect, one a line. */
  vocabulary: string;
  /** Words put right after the engine, one "from -> to" a line. */
  replacements: string;
  /** What the native side made of the two: the vocabulary's entries it had no room for, and why
   *  the replacements could not be used ('' when they could). */
  spellingCheck: { dropped: string[]; problem: string };
  /** A dictation is pasted through the clipboard at its stop, the clipboard put back after. */
  dictationPaste: boolean;
}

export interface Correction {
  block: string;
  segment: number;
  previous: Segment;
}

/** What the append rule looks at, taken when an operation begins. */
export interface Began {
  appendMode: boolean;
  transcript: string;
}
