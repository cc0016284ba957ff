import { correctSegment, restoreSegment } from '../timing/corrections';
import type { ExportFormat } from '../timing/formats';
import { locateBlocks } from '../timing/log';
import { keepPassage, removePassage, type Log } from '../timing/suspects';
import type { TimedBlock } from '../timing/segments';
import type { Action } from './reducer';
import { appends, withDialog, withoutDialog } from './rules';
import type { PageState } from './types';

// The segments follow the text they belong to: into the deleted history with
// it, back with a restore, gone when it is replaced and not kept.

export type TimingAction =
  | { type: 'timestampsToggled' }
  | { type: 'exportOpened' }
  | { type: 'exportClosed' }
  | { type: 'exportFormatChosen'; format: ExportFormat }
  | { type: 'wordTimingsToggled' }
  | { type: 'loopGuardToggled' }
  | { type: 'skipSilenceToggled' }
  /** The user settles a marked passage: segment `index` of the transcription `block`. */
  | { type: 'passageKept'; block: string; index: number }
  | { type: 'passageRemoved'; block: string; index: number }
  /** A timed line's text corrected in the timed view: its times stay. */
  | { type: 'segmentCorrected'; block: string; segment: number; text: string }
  | { type: 'correctionUndone' };

// Enough undo for a long session of corrections.
const KEPT_CORRECTIONS = 200;

const TIMING_ACTIONS: ReadonlySet<string> = new Set<TimingAction['type']>([
  'timestampsToggled', 'exportOpened', 'exportClosed', 'exportFormatChosen', 'wordTimingsToggled',
  'loopGuardToggled', 'skipSilenceToggled', 'passageKept', 'passageRemoved', 'segmentCorrected', 'correctionUndone',
]);

function settled(state: PageState, log: Log | null): PageState {
  if (!log) return state;
  return { ...state, transcript: log.transcript, timedLog: log.blocks };
}

export function isTimingAction(action: Action): action is TimingAction {
  return TIMING_ACTIONS.has(action.type);
}

export function timingReducer(state: PageState, action: TimingAction): PageState {
  switch (action.type) {
    case 'timestampsToggled':
      return { ...state, showTimestamps: !state.showTimestamps };
    case 'exportOpened':
      return { ...state, dialogs: withDialog(state.dialogs, { id: 'export' }), openPopover: null };
    case 'exportClosed':
      return { ...state, dialogs: withoutDialog(state.dialogs, 'export') };
    case 'exportFormatChosen':
      return { ...state, exportFormat: action.format };
    case 'wordTimingsToggled':
      return { ...state, wordTimings: !state.wordTimings };
    case 'loopGuardToggled':
      return { ...state, loopGuard: !state.loopGuard };
    case 'skipSilenceToggled':
      return { ...state, skipSilence: !state.skipSilence };
    case 'passageKept':
      return settled(state, keepPassage({ transcript: state.transcript, blocks: state.timedLog }, action.block, action.index));
    case 'passageRemoved':
      return settled(state, removePassage({ transcript: state.transcript, blocks: state.timedLog }, action.block, action.index));
    case 'segmentCorrected': {
      const done = correctSegment(state.transcript, state.timedLog, action.block, action.segment, action.text);
      if (!done || done.transcript === state.transcript) return state;
      const undo = { block: action.block, segment: action.segment, previous: done.previous };
      return {
        ...state, transcript: done.transcript, timedLog: done.blocks,
        corrections: [...state.corrections, undo].slice(-KEPT_CORRECTIONS),
      };
    }
    case 'correctionUndone': {
      const last = state.corrections[state.corrections.length - 1];
      if (!last) return state;
      const rest = state.corrections.slice(0, -1);
      const undone = restoreSegment(state.transcript, state.timedLog, last.block, last.segment, last.previous);
      if (!undone) return { ...state, corrections: rest };
      return { ...state, transcript: undone.transcript, timedLog: undone.blocks, corrections: rest };
    }
  }
}

/** The blocks still found unchanged in the log: what a history entry keeps. */
export function standingBlocks(state: Pick<PageState, 'transcript' | 'timedLog'>): TimedBlock[] {
  return locateBlocks(state.transcript, state.timedLog).map((l) => l.block);
}

function logAfter(before: PageState, action: Action): TimedBlock[] | null {
  switch (action.type) {
    case 'textArrived': {
      const added = action.timed ? [action.timed] : [];
      return appends(action.began) ? [...standingBlocks(before), ...added] : added;
    }
    case 'historyRestored': {
      const restored = (action.id !== undefined ? before.timedHistory[action.id] : undefined) ?? [];
      const began = { appendMode: before.appendMode, transcript: before.transcript };
      return appends(began) ? [...standingBlocks(before), ...restored] : restored;
    }
    case 'transcriptCleared':
      return [];
    default:
      return null;
  }
}

/** Applies to the timed records what `action` did to the text and the history. */
export function followTimed(before: PageState, after: PageState, action: Action): PageState {
  if (after === before) return after;
  const log = logAfter(before, action);
  if (log === null && after.deletedHistory === before.deletedHistory) return after;
  const history: Record<string, TimedBlock[]> = {};
  for (const entry of after.deletedHistory) {
    const known = before.timedHistory[entry.id];
    if (known) history[entry.id] = known;
    else if (!before.deletedHistory.some((e) => e.id === entry.id)) history[entry.id] = standingBlocks(before);
  }
  for (const [id, blocks] of Object.entries(history)) if (blocks.length === 0) delete history[id];
  return { ...after, timedLog: log ?? after.timedLog, timedHistory: history };
}
