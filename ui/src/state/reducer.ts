import { jobReducer, type JobAction } from './job';
import {
  LEVEL_FLOOR_DB, QUIET_DB, QUIET_MS, addToHistory, appendOrReplace, appends, clampRate, openDialog, stepFontSize,
  topDialog, withDialog, withoutDialog, worthKeeping,
} from './rules';
import { followTimed, isTimingAction, timingReducer, type TimingAction } from './timedState';
import type { TimedBlock } from '../timing/segments';
import type { ConfirmRequest, DownloadReport, ModelsOnDisk } from './models';
import type {
  Activity, Began, Device, Dialog, DialogId, Gender, HistoryEntry, LanguageId, LiveText, MessageBody, PageState,
  PopoverId, StatusType, TaskId, ToastType,
} from './types';

export type HistoryStamp = Omit<HistoryEntry, 'text'>;

export type Action = PageAction | TimingAction;

type PageAction =
  // the user
  | { type: 'transcriptTyped'; text: string }
  | { type: 'themeToggled' }
  | { type: 'wordWrapToggled' }
  | { type: 'autoCopyToggled' }
  | { type: 'fasterLessExactToggled' }
  | { type: 'appendModeToggled' }
  | { type: 'fontSizeStepped'; delta: 1 | -1 }
  | { type: 'settingsToggled' }
  | { type: 'popoverToggled'; id: PopoverId }
  | { type: 'popoverClosed' }
  | { type: 'modelChosen'; model: string }
  | { type: 'languageChosen'; language: LanguageId }
  | { type: 'taskChosen'; task: TaskId }
  | { type: 'deviceChosen'; device: string }
  | { type: 'serveOtherAppsToggled' }
  | { type: 'apiServerAnswered'; address: string; error: string }
  | { type: 'liveModeToggled' }
  | { type: 'dictationPressEnterToggled' }
  | { type: 'dictationTypeAtStopToggled' }
  | { type: 'spellingChosen'; vocabulary: string; replacements: string }
  | { type: 'dictationPasteToggled' }
  | { type: 'defaultModelSet'; model: string }
  | { type: 'ttsGenderChosen'; gender: Gender }
  | { type: 'ttsRateChanged'; rate: number }
  | { type: 'transcriptCleared'; entry: HistoryEntry }
  /** `id`: the history entry restored, whose timed records come back with its text. */
  | { type: 'historyRestored'; text: string; id?: string }
  | { type: 'historyClearedAll' }
  | { type: 'modelsManagerOpened' }
  | { type: 'modelsManagerClosed' }
  | { type: 'supportOpened' }
  | { type: 'supportClosed' }
  | { type: 'guideOpened' }
  | { type: 'creditsOpened' }
  | { type: 'messageClosed' }
  | { type: 'dismissed' }
  // outcomes of flows, timers and start-up
  | { type: 'statusSet'; text: string; status: StatusType }
  | { type: 'spellingChecked'; dropped: string[]; problem: string }
  | { type: 'toastShown'; message: string; toast: ToastType }
  | { type: 'toastExpired'; id: number }
  | { type: 'messageShown'; title: string; message: MessageBody }
  | { type: 'processingStarted' }
  | { type: 'processingEnded' }
  /** `stamp` names the history entry made if the arrival replaces text worth keeping;
   *  `timed` is the transcription's timed record, when it has one. */
  | { type: 'textArrived'; text: string; began: Began; stamp: HistoryStamp; timed?: TimedBlock }
  | { type: 'recordingRequested' }
  | { type: 'recordingStarted' }
  | { type: 'recordingNotStarted' }
  | { type: 'recordingStopped' }
  | { type: 'clockTicked' }
  /** `at`: when the level arrived, in ms on any steady clock. */
  | { type: 'inputLevelHeard'; rmsDb: number; peakDb: number; at: number }
  | { type: 'liveTextHeard'; text: LiveText }
  | { type: 'devicesScanned'; devices: Device[] }
  | { type: 'speakingStarted' }
  | { type: 'speakingEnded' }
  | { type: 'modelFolderPathLoaded'; path: string }
  | { type: 'modelsListed'; models: ModelsOnDisk }
  | { type: 'downloadReported'; report: DownloadReport }
  /** A paused download's part was thrown away: its last report goes with it. */
  | { type: 'downloadDiscarded'; model: string }
  | { type: 'confirmAsked'; request: ConfirmRequest }
  | { type: 'confirmAnswered'; id: number; yes: boolean }
  | { type: 'ttsAvailabilityLoaded'; available: boolean }
  | JobAction;

function toast(state: PageState, message: string, type: ToastType): PageState {
  const id = state.toastSerial + 1;
  return { ...state, toast: { message, type, id }, toastSerial: id };
}

function activity(state: PageState, change: Partial<Activity>): PageState {
  return { ...state, activity: { ...state.activity, ...change } };
}

/** Every change of the text: a reading ends (the flow that made the change
 *  stops it on the native side), and a change made by the page moves the caret. */
function replaceText(state: PageState, text: string, byPage: boolean): PageState {
  const next = text !== state.transcript && state.activity.speaking ? activity(state, { speaking: false }) : state;
  return {
    ...next,
    transcript: text,
    caretToEndRequests: byPage ? state.caretToEndRequests + 1 : state.caretToEndRequests,
  };
}

/** The current text into the deleted history, by the duplicate rule and the cap. */
function keepCurrent(state: PageState, stamp: HistoryStamp): { state: PageState; duplicate: boolean } {
  const { history, duplicate } = addToHistory(state.deletedHistory, { ...stamp, text: state.transcript });
  return { state: { ...state, deletedHistory: history }, duplicate };
}

function clearTranscript(state: PageState, entry: HistoryEntry): PageState {
  let next = state;
  if (worthKeeping(state.transcript)) {
    const kept = keepCurrent(state, entry);
    next = toast(
      kept.state,
      kept.duplicate ? 'Text cleared (replica already in history).' : 'Text deleted & saved to history.',
      'success',
    );
  }
  next = replaceText(next, '', true);
  return { ...next, status: { text: 'Editor cleared.', type: 'info' } };
}

/** A transcription that replaces the text keeps what it replaces, as Clear would. */
function textArrived(state: PageState, action: Extract<PageAction, { type: 'textArrived' }>): PageState {
  let next = state;
  const replaced = !appends(action.began) && state.transcript !== action.text;
  if (replaced && worthKeeping(state.transcript)) {
    const kept = keepCurrent(state, action.stamp);
    next = kept.duplicate ? kept.state : toast(kept.state, 'Previous text saved to history.', 'success');
  }
  return replaceText(next, appendOrReplace(state.transcript, action.began, action.text), true);
}

/** Quiet is judged on the peak: a working microphone in a still room has a
 *  low average but still catches the odd sound. */
function levelHeard(state: PageState, action: Extract<Action, { type: 'inputLevelHeard' }>): PageState {
  if (!state.activity.recording) return state;
  const rmsDb = Math.max(LEVEL_FLOOR_DB, action.rmsDb);
  const peakDb = Math.max(LEVEL_FLOOR_DB, action.peakDb);
  const quietSince = peakDb < QUIET_DB ? (state.inputLevel?.quietSince ?? action.at) : null;
  const silent = quietSince !== null && action.at - quietSince >= QUIET_MS;
  return { ...state, inputLevel: { rmsDb, peakDb, quietSince, silent } };
}

/** The first listing settles a stored default of the user's own: chosen when
 *  the folder still holds it, else the start-up choice stays. */
function modelsListed(state: PageState, models: ModelsOnDisk): PageState {
  const pending = state.pendingDefaultModel;
  if (pending === null) return { ...state, modelsOnDisk: models };
  const found = models.models.some((m) => m.own === true && m.name === pending);
  return { ...state, modelsOnDisk: models, pendingDefaultModel: null, modelName: found ? pending : state.modelName };
}

function answerConfirm(state: PageState, id: number, yes: boolean): PageState {
  if (openDialog(state, 'confirm')?.request.id !== id) return state;
  return { ...state, dialogs: withoutDialog(state.dialogs, 'confirm'), confirmAnswer: { id, yes } };
}

const opened = (state: PageState, dialog: Dialog): PageState => ({ ...state, dialogs: withDialog(state.dialogs, dialog) });
const closed = (state: PageState, id: DialogId): PageState => {
  const dialogs = withoutDialog(state.dialogs, id);
  return dialogs === state.dialogs ? state : { ...state, dialogs };
};

/** Escape: the top dialog closes (a question is answered no), or else the open popover. */
function dismiss(state: PageState): PageState {
  const top = topDialog(state);
  if (top === 'confirm') return answerConfirm(state, openDialog(state, 'confirm')!.request.id, false);
  if (top !== null) return closed(state, top);
  return state.openPopover === null ? state : { ...state, openPopover: null };
}

export function reducer(state: PageState, action: Action): PageState {
  if (isTimingAction(action)) return timingReducer(state, action);
  return followTimed(state, pageReducer(state, action), action);
}

function pageReducer(state: PageState, action: PageAction): PageState {
  switch (action.type) {
    case 'transcriptTyped':
      return replaceText(state, action.text, false);
    case 'themeToggled':
      return { ...state, darkTheme: !state.darkTheme };
    case 'wordWrapToggled':
      return { ...state, wordWrap: !state.wordWrap };
    case 'autoCopyToggled':
      return { ...state, autoCopy: !state.autoCopy };
    case 'fasterLessExactToggled':
      return { ...state, fasterLessExact: !state.fasterLessExact };
    case 'appendModeToggled':
      return { ...state, appendMode: !state.appendMode };
    case 'fontSizeStepped':
      return { ...state, fontSize: stepFontSize(state.fontSize, action.delta) };
    case 'settingsToggled':
      return { ...state, settingsExpanded: !state.settingsExpanded };
    case 'popoverToggled':
      return { ...state, openPopover: state.openPopover === action.id ? null : action.id };
    case 'popoverClosed':
      return { ...state, openPopover: null };
    case 'modelChosen':
      return { ...state, modelName: action.model, pendingDefaultModel: null, openPopover: null };
    case 'languageChosen':
      return { ...state, language: action.language, openPopover: null };
    case 'taskChosen':
      return { ...state, task: action.task, openPopover: null };
    case 'deviceChosen':
      return { ...state, selectedDevice: action.device, openPopover: null };
    case 'serveOtherAppsToggled':
      return { ...state, serveOtherApps: !state.serveOtherApps, apiServer: null };
    case 'apiServerAnswered':
      return { ...state, apiServer: { address: action.address, error: action.error } };
    case 'liveModeToggled':
      return { ...state, liveMode: !state.liveMode };
    case 'dictationPressEnterToggled':
      return { ...state, dictationPressEnter: !state.dictationPressEnter };
    case 'dictationTypeAtStopToggled':
      return { ...state, dictationTypeAtStop: !state.dictationTypeAtStop };
    case 'spellingChosen':
      return { ...state, vocabulary: action.vocabulary, replacements: action.replacements };
    case 'spellingChecked':
      return { ...state, spellingCheck: { dropped: action.dropped, problem: action.problem } };
    case 'dictationPasteToggled':
      return { ...state, dictationPaste: !state.dictationPaste };
    case 'defaultModelSet':
      return toast(state, `Model '${action.model}' set as default.`, 'success');
    case 'ttsGenderChosen':
      return { ...state, ttsGender: action.gender };
    case 'ttsRateChanged':
      return { ...state, ttsRate: clampRate(action.rate) };
    case 'transcriptCleared':
      return clearTranscript(state, action.entry);
    case 'historyRestored': {
      const began = { appendMode: state.appendMode, transcript: state.transcript };
      const next = replaceText(state, appendOrReplace(state.transcript, began, action.text), true);
      return toast({ ...next, status: { text: 'Restored deleted text.', type: 'success' } }, 'Record restored!', 'success');
    }
    case 'historyClearedAll':
      return toast({ ...state, deletedHistory: [] }, 'Deleted history cleared.', 'success');
    case 'modelsManagerOpened':
      return opened(state, { id: 'models' });
    case 'modelsManagerClosed':
      return closed(state, 'models');
    case 'supportOpened':
      return opened(state, { id: 'support' });
    case 'supportClosed':
      return closed(state, 'support');
    case 'guideOpened':
      return opened(state, { id: 'message', title: '\u{1F4D6} Lumaro Rorev System Guide', message: { page: 'guide' } });
    case 'creditsOpened':
      return opened(state, {
        id: 'message',
        title: '\u{1F468}\u200D\u{1F4BB} Developer & Credits',
        message: { page: 'credits' },
      });
    case 'messageClosed':
      return closed(state, 'message');
    case 'dismissed':
      return dismiss(state);
    case 'statusSet':
      return { ...state, status: { text: action.text, type: action.status } };
    case 'toastShown':
      return toast(state, action.message, action.toast);
    case 'toastExpired':
      return state.toast?.id === action.id ? { ...state, toast: null } : state;
    case 'messageShown':
      return opened(state, { id: 'message', title: action.title, message: action.message });
    case 'processingStarted':
      return activity(state, { processing: true });
    case 'processingEnded':
      return { ...activity(state, { processing: false }), live: state.activity.recording ? state.live : null };
    case 'textArrived':
      return { ...textArrived(state, action), live: state.activity.recording ? state.live : null };
    case 'recordingRequested':
      return activity(state, { starting: true });
    case 'recordingStarted':
      // A second accepted start while recording keeps the running clock.
      return state.activity.recording
        ? activity(state, { starting: false })
        : { ...activity(state, { recording: { seconds: 0 }, starting: false }), inputLevel: null, live: null };
    case 'recordingNotStarted':
      return activity(state, { starting: false });
    case 'recordingStopped':
      return { ...activity(state, { recording: null, processing: true }), inputLevel: null };
    case 'clockTicked': {
      const running = state.activity.recording;
      return running ? activity(state, { recording: { seconds: running.seconds + 1 } }) : state;
    }
    case 'inputLevelHeard':
      return levelHeard(state, action);
    case 'liveTextHeard':
      return state.activity.recording ? { ...state, live: action.text } : state;
    case 'devicesScanned':
      return { ...state, devices: action.devices };
    case 'speakingStarted':
      return activity(state, { speaking: true });
    case 'speakingEnded':
      return activity(state, { speaking: false });
    case 'modelFolderPathLoaded':
      return { ...state, modelFolderPath: action.path };
    case 'modelsListed':
      return modelsListed(state, action.models);
    case 'downloadDiscarded':
      return { ...state, downloads: Object.fromEntries(Object.entries(state.downloads).filter(([m]) => m !== action.model)) };
    case 'downloadReported':
      return { ...state, downloads: { ...state.downloads, [action.report.model]: action.report } };
    case 'confirmAsked':
      return { ...opened(state, { id: 'confirm', request: action.request }), confirmAnswer: null };
    case 'confirmAnswered':
      return answerConfirm(state, action.id, action.yes);
    case 'ttsAvailabilityLoaded':
      return { ...state, ttsAvailable: action.available };
    case 'jobCallStarted':
    case 'jobCallEnded':
    case 'jobProgressHeard':
    case 'jobSegmentHeard':
    case 'jobPartialDismissed':
      return { ...state, job: jobReducer(state.job, action) };
  }
}
