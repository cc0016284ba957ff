import type { NativeEvents } from '../core/commands.gen';
import { timeOfDay } from '../state/labels';
import { newHistoryId } from '../state/rules';
import type { FlowDeps } from './deps';
import { changeText } from './editor';
import { setStatus } from './notify';

/** A dictation typed into another window: its text joins the log as a
 *  transcription's does, so nothing is lost when the typing was not. */
export function dictationHeard(deps: FlowDeps, detail: NativeEvents['dictation']): void {
  const { text, error } = detail;
  if (typeof text !== 'string' || typeof error !== 'string') return;
  if (text.trim() !== '') {
    const s = deps.store.getState();
    const stamp = { id: newHistoryId(), timestamp: timeOfDay(new Date()) };
    changeText(deps, {
      type: 'textArrived', text, began: { appendMode: s.appendMode, transcript: s.transcript }, stamp,
    });
  }
  if (error !== '') setStatus(deps, `Dictation not typed: ${error}`, 'error');
}

/** Tells the native side the model, language, task, device, typing switches
 *  and loop guard a dictation started from outside the window uses, now and
 *  whenever they change. */
export function keepDictationSettings(deps: FlowDeps): () => void {
  let sent = '';
  const send = () => {
    const s = deps.store.getState();
    const { modelName, language, task, selectedDevice, fasterLessExact, loopGuard } = s;
    const typing = { pressEnter: s.dictationPressEnter, typeAtStop: s.dictationTypeAtStop, paste: s.dictationPaste };
    const key = JSON.stringify([modelName, language, task, selectedDevice, typing, fasterLessExact, loopGuard]);
    if (key === sent) return;
    sent = key;
    deps.native.setDictationSettings(selectedDevice, { modelName, language, task, fasterLessExact, loopGuard }, typing).catch(() => undefined);
  };
  send();
  return deps.store.subscribe(send);
}
