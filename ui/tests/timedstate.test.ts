import { describe, expect, test } from 'vitest';
import { reducer, type Action } from '../src/state/reducer';
import { HISTORY_CAP, topDialog } from '../src/state/rules';
import type { PageState } from '../src/state/types';
import type { TimedBlock } from '../src/timing/segments';
import { freshState } from './support';

const fold = (actions: Action[], start: PageState = freshState()) => actions.reduce(reducer, start);
const block = (id: string, text: string): TimedBlock =>
  ({ id, baseName: id, language: 'en', text, segments: [{ start: 0, end: 1, text }] });
/** A transcription arriving with the append rule as the log stands when it arrives. */
const arrive = (id: string, text: string): ((s: PageState) => Action) => (s) => ({
  type: 'textArrived', text, began: { appendMode: s.appendMode, transcript: s.transcript },
  stamp: { id: `h-${id}`, timestamp: '09:30:00' }, timed: block(id, text),
});
const typed = (text: string): Action => ({ type: 'transcriptTyped', text });
const cleared = (id: string): Action => ({ type: 'transcriptCleared', entry: { id, text: '', timestamp: '09:00:00' } });
const restored = (id: string, text: string): Action => ({ type: 'historyRestored', text, id });

/** Runs steps that may depend on the state they meet. */
function run(steps: Array<Action | ((s: PageState) => Action)>, start: PageState = freshState()): PageState {
  return steps.reduce((s, step) => reducer(s, typeof step === 'function' ? step(s) : step), start);
}
const ids = (blocks: TimedBlock[]) => blocks.map((b) => b.id);

describe('the log keeps the segments of each transcription', () => {
  test.each([
    { name: 'appended in append mode', appendMode: true, log: ['a', 'b'] },
    { name: 'replaced in replace mode', appendMode: false, log: ['b'] },
  ])('$name', ({ appendMode, log }) => {
    const s = run([arrive('a', 'first'), arrive('b', 'second')], freshState({ appendMode }));
    expect(ids(s.timedLog)).toEqual(log);
  });

  test('a replaced transcription goes into the history with its segments', () => {
    const s = run([arrive('a', 'first'), arrive('b', 'second')], freshState({ appendMode: false }));
    expect(s.deletedHistory.map((e) => e.id)).toEqual(['h-b']);
    expect(ids(s.timedHistory['h-b'])).toEqual(['a']);
  });

  test('a transcription without segments adds no record', () => {
    const s = run([{ type: 'textArrived', text: 'x', began: { appendMode: true, transcript: '' }, stamp: { id: 'h', timestamp: '' } }]);
    expect(s.timedLog).toEqual([]);
  });

  test('typing keeps the records; an appended transcription drops those edited away', () => {
    const s1 = run([arrive('a', 'first'), arrive('b', 'second')]);
    const s2 = run([typed(s1.transcript.replace('first', 'frist'))], s1);
    expect(ids(s2.timedLog)).toEqual(['a', 'b']);
    const s3 = run([arrive('c', 'third')], s2);
    expect(ids(s3.timedLog)).toEqual(['b', 'c']);
  });
});

describe('clear and restore carry the segments', () => {
  test.each([
    { name: 'into an empty log', appendMode: true, before: [], log: ['a', 'b'] },
    { name: 'after what the log holds, in append mode', appendMode: true, before: [arrive('z', 'zed')], log: ['z', 'a', 'b'] },
    { name: 'instead of what the log holds, in replace mode', appendMode: false, before: [arrive('z', 'zed')], log: ['a', 'b'] },
  ])('restore $name', ({ appendMode, before, log }) => {
    const s1 = run([arrive('a', 'first'), arrive('b', 'second'), cleared('gone')]);
    expect(s1.timedLog).toEqual([]);
    expect(ids(s1.timedHistory.gone)).toEqual(['a', 'b']);
    const s2 = run([...before, restored('gone', s1.deletedHistory[0].text)], { ...s1, appendMode });
    expect(ids(s2.timedLog)).toEqual(log);
    expect(ids(s2.timedHistory.gone)).toEqual(['a', 'b']);
  });

  test('only the records standing unchanged go with a clear', () => {
    const s1 = run([arrive('a', 'first'), arrive('b', 'second')]);
    const s2 = run([typed(s1.transcript.replace('second', 'SECOND')), cleared('gone')], s1);
    expect(ids(s2.timedHistory.gone)).toEqual(['a']);
  });

  test('a restore without an id, or of an untimed entry, brings no records', () => {
    const s1 = run([typed('plain notes'), cleared('plain')]);
    expect(s1.timedHistory).toEqual({});
    expect(run([restored('plain', 'plain notes'), { type: 'historyRestored', text: 'x' }], s1).timedLog).toEqual([]);
  });

  test('clearing the history, or entries falling off its end, drops their records', () => {
    let s = run([arrive('a', 'first'), cleared('first')]);
    expect(Object.keys(s.timedHistory)).toEqual(['first']);
    for (let i = 0; i < HISTORY_CAP; i++) s = run([typed(`note ${i}`), cleared(`n${i}`)], s);
    expect(s.deletedHistory.some((e) => e.id === 'first')).toBe(false);
    expect(s.timedHistory).toEqual({});
    s = run([arrive('b', 'second'), cleared('second'), { type: 'historyClearedAll' }], s);
    expect(s.timedHistory).toEqual({});
  });
});

describe('view and export settings', () => {
  test('the export dialog sits above support and below a message; Escape closes the top one', () => {
    let s = fold([{ type: 'supportOpened' }, { type: 'exportOpened' }]);
    expect(topDialog(s)).toBe('export');
    s = fold([{ type: 'messageShown', title: 't', message: 'm' }], s);
    expect(topDialog(s)).toBe('message');
    s = fold([{ type: 'dismissed' }, { type: 'dismissed' }], s);
    expect(topDialog(s)).toBe('support');
  });

  test('toggles and choices', () => {
    const s = fold([{ type: 'timestampsToggled' }, { type: 'exportFormatChosen', format: 'json' }, { type: 'wordTimingsToggled' }]);
    expect(s).toMatchObject({ showTimestamps: true, exportFormat: 'json', wordTimings: true });
    expect(fold([{ type: 'timestampsToggled' }, { type: 'wordTimingsToggled' }], s)).toMatchObject({ showTimestamps: false, wordTimings: false });
  });
});
