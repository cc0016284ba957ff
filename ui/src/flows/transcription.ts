import type { NativeEvents } from '../core/commands.gen';
import type { CommandReplies, TranscribeArgs } from '../core/native';
import { timeOfDay } from '../state/labels';
import { newHistoryId } from '../state/rules';
import type { Began } from '../state/types';
import { baseNameOf, recordingBaseName } from '../timing/names';
import type { TimedBlock } from '../timing/segments';
import { suspectCounts, suspectNotice } from '../timing/suspects';
import type { FlowDeps } from './deps';
import { changeText } from './editor';
import { downloadMissingModel, fetchMissingModel, missingModel } from './models';
import { failureText, setStatus, showMessage, showToast } from './notify';
import { CANCELLED_MESSAGE, reportCancelled, trackJob } from './progress';
import { fileName, type FileStage } from './queue';

/** What a flow fixes when it begins; later changes affect only later flows. */
interface FlowStart {
  request: TranscribeArgs;
  began: Began;
  autoCopy: boolean;
}

function flowStart(deps: FlowDeps): FlowStart {
  const s = deps.store.getState();
  return {
    request: {
      modelName: s.modelName,
      language: s.language,
      task: s.task,
      wordTimestamps: s.wordTimings,
      loopGuard: s.loopGuard,
      fasterLessExact: s.fasterLessExact,
      vad: s.skipSilence,
    },
    began: { appendMode: s.appendMode, transcript: s.transcript },
    autoCopy: s.autoCopy,
  };
}

async function autoCopyStep(deps: FlowDeps, start: FlowStart, text: string): Promise<void> {
  if (!start.autoCopy) return;
  try {
    await deps.clipboard.writeText(text);
    showToast(deps, 'Auto-copied to clipboard!');
  } catch {
    showToast(deps, 'Auto-copy failed', 'error');
  }
}

type Transcription = CommandReplies['transcribe_local_file'];

/** The record of what a transcription adds to the log, when the reply is timed. */
function timedBlock(answer: Transcription, text: string, baseName: string, source?: string): TimedBlock | undefined {
  const segments = answer.segments ?? [];
  if (segments.length === 0) return undefined;
  const block: TimedBlock = { id: newHistoryId(), baseName, language: answer.language ?? '', text, segments };
  if (source !== undefined) block.source = source;
  return block;
}

/** An error report (a non-empty `error`, which wins over any text) goes to the
 *  status line and the message dialog; text goes into the editor, with its
 *  segments. `baseName` names an export of it. Resolves with the error, or
 *  null when text arrived. */
async function applyAnswer(
  deps: FlowDeps, start: FlowStart, answer: Transcription, success: string, baseName: string, source?: string,
): Promise<string | null> {
  if (answer.error) {
    setStatus(deps, `Whisper Error: ${answer.error}`, 'error');
    showMessage(deps, 'Transcription Failed', answer.error);
    return answer.error;
  }
  const text = answer.text ?? '';
  const stamp = { id: newHistoryId(), timestamp: timeOfDay(new Date()) };
  const timed = timedBlock(answer, text, baseName, source);
  changeText(deps, { type: 'textArrived', text, began: start.began, stamp, timed });
  setStatus(deps, success, 'success');
  const notice = suspectNotice(suspectCounts(answer.segments ?? []));
  if (notice !== '') showToast(deps, `Loop guard: ${notice}`);
  await autoCopyStep(deps, start, text);
  return null;
}

export type ReadFileAsDataUrl = (file: File) => Promise<string>;

export const readFileAsDataUrl: ReadFileAsDataUrl = (file) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error(`Could not read ${file.name}`));
    reader.readAsDataURL(file);
  });

export async function openAudioFile(
  deps: FlowDeps,
  file: File | undefined,
  readFile: ReadFileAsDataUrl = readFileAsDataUrl,
): Promise<void> {
  if (!file) return;
  const start = flowStart(deps);
  const missing = missingModel(deps, start.request.modelName);
  if (missing && !(await downloadMissingModel(deps, missing))) return;
  setStatus(deps, `Reading audio file: ${file.name}...`, 'info');
  deps.store.dispatch({ type: 'processingStarted' });
  try {
    const dataUrl = await readFile(file);
    setStatus(
      deps,
      `Transcribing file using Whisper '${start.request.modelName}' model... This may take a moment.`,
      'info',
    );
    const answer = await trackJob(deps, () => deps.native.transcribeAudioBase64(dataUrl, start.request));
    await applyAnswer(deps, start, answer, `Successfully transcribed: ${file.name}`, baseNameOf(file.name), file.name);
  } catch (failure) {
    if (reportCancelled(deps, failure)) return;
    setStatus(deps, `Error: ${failureText(failure)}`, 'error');
    showMessage(deps, 'Error', failureText(failure));
  } finally {
    deps.store.dispatch({ type: 'processingEnded' });
  }
}

/** A file on disk, transcribed by its path (the file never enters the page),
 *  telling `stage` while the model it needs is downloaded. Resolves with why
 *  it failed, or null. */
export async function transcribeFilePath(
  deps: FlowDeps, path: string, stage: (stage: FileStage) => void = () => undefined,
): Promise<string | null> {
  const start = flowStart(deps);
  const missing = missingModel(deps, start.request.modelName);
  if (missing) {
    const shortfall = await fetchMissingModel(deps, missing, () => stage('downloading'));
    // A download declined or cancelled ends this file and the ones waiting
    // behind it; a failed one fails this file, with its reason.
    if (shortfall) return shortfall.cancelled ? CANCELLED_MESSAGE : shortfall.reason;
    stage('transcribing');
  }
  deps.store.dispatch({ type: 'processingStarted' });
  setStatus(deps, `Transcribing file using Whisper '${start.request.modelName}' model... This may take a moment.`, 'info');
  try {
    const answer = await trackJob(deps, () => deps.native.transcribeLocalFile(path, start.request));
    return await applyAnswer(deps, start, answer, `Successfully transcribed: ${fileName(path)}`, baseNameOf(fileName(path)), path);
  } catch (failure) {
    if (reportCancelled(deps, failure)) return CANCELLED_MESSAGE;
    setStatus(deps, `Error: ${failureText(failure)}`, 'error');
    showMessage(deps, 'Error', failureText(failure));
    return failureText(failure);
  } finally {
    deps.store.dispatch({ type: 'processingEnded' });
  }
}

/** The model question, then the recorder; how it runs, or null when it does not. */
async function startRecorder(deps: FlowDeps): Promise<{ liveMode: boolean } | null> {
  // Asked before the recording starts, so nothing said is lost to the question.
  const missing = missingModel(deps, deps.store.getState().modelName);
  if (missing && !(await downloadMissingModel(deps, missing))) return null;
  const { selectedDevice: device, liveMode } = deps.store.getState();
  setStatus(deps, `Initializing native audio device (Index: ${device})...`, 'info');
  try {
    if (liveMode) await deps.native.startLiveRecording(device, flowStart(deps).request);
    else await deps.native.startNativeRecording(device);
    return { liveMode };
  } catch (failure) {
    setStatus(deps, `Audio device error: ${failureText(failure)}`, 'error');
    showMessage(
      deps,
      'Microphone Error',
      `Could not access native microphone. \n\nDetails: ${failureText(failure)}\n\n` +
        'Make sure the input device is connected and PyAudio is working in the environment.',
    );
    return null;
  }
}

/** Record: the buttons say so at once and take no second press until the
 *  recorder has answered. */
export async function startRecording(deps: FlowDeps): Promise<void> {
  if (deps.store.getState().activity.starting) return;
  deps.store.dispatch({ type: 'recordingRequested' });
  const started = await startRecorder(deps);
  if (!started) {
    deps.store.dispatch({ type: 'recordingNotStarted' });
    return;
  }
  deps.store.dispatch({ type: 'recordingStarted' });
  setStatus(
    deps,
    started.liveMode
      ? 'Recording with live transcription (Native System Capture)...'
      : 'Recording audio from microphone (Native System Capture)...',
    'info',
  );
}

/** The recording as a file of its own, for playback; none when it cannot be kept (it still transcribes). */
async function keptRecording(deps: FlowDeps, answer: Transcription): Promise<string | undefined> {
  if (answer.error || (answer.segments ?? []).length === 0) return undefined;
  try {
    const path = await deps.native.keepRecording();
    return path === '' ? undefined : path;
  } catch {
    return undefined;
  }
}

export async function stopRecording(deps: FlowDeps): Promise<void> {
  if (!deps.store.getState().activity.recording) return;
  const start = flowStart(deps);
  deps.store.dispatch({ type: 'recordingStopped' });
  setStatus(deps, 'Finishing recording and running Whisper transcription...', 'info');
  try {
    const answer = await trackJob(deps, () => deps.native.stopNativeRecording(start.request));
    await applyAnswer(deps, start, answer, 'Native voice transcription complete.', recordingBaseName(new Date()), await keptRecording(deps, answer));
  } catch (failure) {
    if (reportCancelled(deps, failure)) return;
    setStatus(deps, `Transcription Error: ${failureText(failure)}`, 'error');
    showMessage(deps, 'Inference Error', failureText(failure));
  } finally {
    deps.store.dispatch({ type: 'processingEnded' });
  }
}

/** One key for both: stops the running recording, or else starts one. */
export function toggleRecording(deps: FlowDeps): Promise<void> {
  return deps.store.getState().activity.recording ? stopRecording(deps) : startRecording(deps);
}

/** The recorder ended by itself: what it captured is transcribed as on Stop,
 *  and the user is told why the recording ended. */
export function recorderEnded(deps: FlowDeps, detail: NativeEvents['recording-ended']): Promise<void> {
  if (!deps.store.getState().activity.recording) return Promise.resolve();
  const reason = typeof detail.reason === 'string' && detail.reason.trim() !== '' ? detail.reason : 'the recorder ended';
  const flow = stopRecording(deps);
  showMessage(deps, 'Recording Stopped', `Recording stopped: ${reason}`);
  return flow;
}

/** The sound server moved the recording to another source: the user is told what is recorded now. */
export function sourceMoved(deps: FlowDeps, detail: NativeEvents['recording-source-moved']): void {
  if (!deps.store.getState().activity.recording) return;
  const source = typeof detail.source === 'string' && detail.source.trim() !== '' ? detail.source : 'another input';
  setStatus(deps, `The sound server moved the recording to ${source}; it goes on from there.`, 'info');
}

/** A level report; one that is not a pair of numbers is dropped. */
export function levelHeard(deps: FlowDeps, detail: NativeEvents['input-level'], at: number): void {
  const { rmsDb, peakDb } = detail;
  if (!Number.isFinite(rmsDb) || !Number.isFinite(peakDb)) return;
  deps.store.dispatch({ type: 'inputLevelHeard', rmsDb, peakDb, at });
}
