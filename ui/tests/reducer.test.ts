import { describe, expect, test } from 'vitest';
import { reducer, type Action } from '../src/state/reducer';
import { READY_MESSAGE, openDialog, topDialog } from '../src/state/rules';
import type { PageState, PopoverId } from '../src/state/types';
import { freshState, isOpen, shownMessage } from './support';

const fold = (actions: Action[], start: PageState = freshState()) => actions.reduce(reducer, start);
const toggle = (id: PopoverId): Action => ({ type: 'popoverToggled', id });
const cleared = (id: string, text = ''): Action => ({ type: 'transcriptCleared', entry: { id, text, timestamp: '09:00:00' } });
const typed = (text: string): Action => ({ type: 'transcriptTyped', text });
const arrived = (text: string, began: { appendMode: boolean; transcript: string }, id = 't'): Action =>
  ({ type: 'textArrived', text, began, stamp: { id, timestamp: '09:30:00' } });

describe('one-popover rule', () => {
  test.each<{ name: string; actions: Action[]; open: PopoverId | null }>([
    { name: 'a trigger opens its popover', actions: [toggle('model')], open: 'model' },
    { name: 'the same trigger closes it', actions: [toggle('model'), toggle('model')], open: null },
    { name: 'another trigger replaces it', actions: [toggle('model'), toggle('language')], open: 'language' },
    { name: 'choosing an option closes it', actions: [toggle('task'), { type: 'taskChosen', task: 'translate' }], open: null },
    { name: 'the close button closes it', actions: [toggle('tts'), { type: 'popoverClosed' }], open: null },
    { name: 'a dialog does not close it', actions: [toggle('device'), { type: 'modelsManagerOpened' }, { type: 'supportOpened' }], open: 'device' },
    { name: 'a status or toast does not close it', actions: [toggle('tts'), { type: 'statusSet', text: 'x', status: 'info' }, { type: 'toastShown', message: 'y', toast: 'success' }], open: 'tts' },
  ])('$name', ({ actions, open }) => {
    expect(fold(actions).openPopover).toBe(open);
  });
});

describe('clearing and restoring', () => {
  test('clearing content saves it, clearing the same again shows the replica toast', () => {
    const s1 = fold([typed('hello'), cleared('a')]);
    expect(s1.transcript).toBe('');
    expect(s1.deletedHistory.map((e) => [e.id, e.text])).toEqual([['a', 'hello']]);
    expect(s1.toast?.message).toBe('Text deleted & saved to history.');
    expect(s1.status).toEqual({ text: 'Editor cleared.', type: 'info' });
    const s2 = fold([typed('  hello\n'), cleared('b')], s1);
    expect(s2.deletedHistory.map((e) => e.id)).toEqual(['a']);
    expect(s2.toast?.message).toBe('Text cleared (replica already in history).');
  });

  test.each([
    { name: 'the ready message', text: READY_MESSAGE },
    { name: 'white space only', text: ' \n\t ' },
    { name: 'an empty editor', text: '' },
  ])('clearing $name only empties the editor', ({ text }) => {
    const s = fold([typed(text), cleared('a')]);
    expect(s.transcript).toBe('');
    expect(s.deletedHistory).toEqual([]);
    expect(s.toast).toBeNull();
    expect(s.status.text).toBe('Editor cleared.');
  });

  test.each([
    { name: 'append mode with content', before: 'log', appendMode: true, after: 'log\nold' },
    { name: 'append mode with the ready message', before: READY_MESSAGE, appendMode: true, after: 'old' },
    { name: 'replace mode', before: 'log', appendMode: false, after: 'old' },
  ])('restore in $name', ({ before, appendMode, after }) => {
    const s = fold([typed(before), { type: 'historyRestored', text: 'old' }], freshState({ appendMode }));
    expect(s.transcript).toBe(after);
    expect(s.toast?.message).toBe('Record restored!');
    expect(s.status).toEqual({ text: 'Restored deleted text.', type: 'success' });
  });

  test('a restored entry stays, so clearing right after saves nothing new', () => {
    const s = fold([typed('keep me'), cleared('a'), { type: 'historyRestored', text: 'keep me' }, cleared('b')]);
    expect(s.deletedHistory.map((e) => e.id)).toEqual(['a']);
    expect(s.toast?.message).toBe('Text cleared (replica already in history).');
  });

  test('clear all empties the list with its toast', () => {
    const s = fold([typed('x'), cleared('a'), { type: 'historyClearedAll' }]);
    expect(s.deletedHistory).toEqual([]);
    expect(s.toast?.message).toBe('Deleted history cleared.');
  });

  test('page-made changes move the caret, typing does not', () => {
    const s = fold([typed('x'), cleared('a'), { type: 'historyRestored', text: 'x' }, typed('xy')]);
    expect(s.caretToEndRequests).toBe(2);
  });
});

describe('a transcription never loses the text it replaces', () => {
  const replace = (transcript: string) => ({ appendMode: false, transcript });
  test.each<{ name: string; before: string; began: { appendMode: boolean; transcript: string }; text: string; kept: string[]; toast: string | null }>([
    { name: 'replace mode keeps typed text', before: 'my notes', began: replace('my notes'), text: 'new', kept: ['my notes'], toast: 'Previous text saved to history.' },
    { name: 'the ready message is not kept', before: READY_MESSAGE, began: replace(READY_MESSAGE), text: 'new', kept: [], toast: null },
    { name: 'text beginning "Ready." is not kept', before: 'Ready. set', began: replace('Ready. set'), text: 'new', kept: [], toast: null },
    { name: 'blanks are not kept', before: ' \n ', began: replace(' \n '), text: 'new', kept: [], toast: null },
    { name: 'the same text again loses nothing', before: 'same', began: replace('same'), text: 'same', kept: [], toast: null },
    { name: 'append mode appends and keeps nothing', before: 'log', began: { appendMode: true, transcript: 'log' }, text: 'new', kept: [], toast: null },
    { name: 'typed after a ready start, then replaced, is kept', before: 'typed meanwhile', began: { appendMode: true, transcript: READY_MESSAGE }, text: 'new', kept: ['typed meanwhile'], toast: 'Previous text saved to history.' },
    { name: 'text typed meanwhile is what is kept', before: 'edited later', began: replace('first'), text: 'new', kept: ['edited later'], toast: 'Previous text saved to history.' },
  ])('$name', ({ before, began, text, kept, toast }) => {
    const s = fold([typed(before), arrived(text, began)]);
    expect(s.deletedHistory.map((e) => e.text)).toEqual(kept);
    expect(s.toast?.message ?? null).toBe(toast);
  });

  test('by the rules of Clear: a replica is not kept twice, and the list stays capped', () => {
    const replica = fold([typed('draft'), cleared('a'), typed(' draft\n'), arrived('new', { appendMode: false, transcript: ' draft\n' }, 'b')]);
    expect(replica.deletedHistory.map((e) => e.id)).toEqual(['a']);
    expect(replica.transcript).toBe('new');
    const many: Action[] = [];
    for (let i = 0; i < 12; i++) many.push(typed(`note ${i}`), arrived('new', { appendMode: false, transcript: `note ${i}` }, `n${i}`));
    const full = fold(many);
    expect(full.deletedHistory.map((e) => e.id)).toEqual(['n11', 'n10', 'n9', 'n8', 'n7', 'n6', 'n5', 'n4', 'n3', 'n2']);
    expect(full.deletedHistory[0]).toEqual({ id: 'n11', text: 'note 11', timestamp: '09:30:00' });
  });
});

describe('reading ends when the text changes', () => {
  test.each<{ name: string; change: Action; speaking: boolean }>([
    { name: 'typing', change: typed('log!'), speaking: false },
    { name: 'a transcription', change: arrived('new', { appendMode: true, transcript: 'log' }), speaking: false },
    { name: 'a restore', change: { type: 'historyRestored', text: 'old' }, speaking: false },
    { name: 'a clear', change: cleared('a'), speaking: false },
    { name: 'the same text again', change: typed('log'), speaking: true },
  ])('$name -> speaking $speaking', ({ change, speaking }) => {
    const s = fold([typed('log'), { type: 'speakingStarted' }, change]);
    expect(s.activity.speaking).toBe(speaking);
    expect(s.toast?.message ?? '').not.toMatch(/Speech/);
  });
});

describe('recording clock', () => {
  test('ticks only while recording; stopping ends the clock and a new start counts from zero', () => {
    const tick: Action = { type: 'clockTicked' };
    const running = fold([tick, { type: 'recordingStarted' }, tick, tick, tick]);
    expect(running.activity.recording).toEqual({ seconds: 3 });
    const stopped = fold([{ type: 'recordingStopped' }, tick], running);
    expect(stopped.activity).toEqual({ recording: null, starting: false, processing: true, speaking: false });
    expect(fold([{ type: 'recordingStarted' }], stopped).activity.recording).toEqual({ seconds: 0 });
  });

  test('a second accepted start keeps the running clock', () => {
    const s = fold([{ type: 'recordingStarted' }, { type: 'clockTicked' }, { type: 'recordingStarted' }]);
    expect(s.activity.recording).toEqual({ seconds: 1 });
  });
});

describe('toasts', () => {
  test('a new toast replaces the old one, and only its own expiry removes it', () => {
    const s1 = fold([{ type: 'toastShown', message: 'first', toast: 'success' }, { type: 'toastShown', message: 'second', toast: 'error' }]);
    expect(s1.toast).toMatchObject({ message: 'second', type: 'error' });
    const firstId = s1.toast!.id - 1;
    expect(fold([{ type: 'toastExpired', id: firstId }], s1).toast?.message).toBe('second');
    expect(fold([{ type: 'toastExpired', id: s1.toast!.id }], s1).toast).toBeNull();
  });
});

const ASK = (id: number): Action => ({ type: 'confirmAsked', request: { id, title: 'Delete Model', text: 'Sure?', confirmLabel: 'Delete' } });

describe('settings and dialogs', () => {
  test('font size stops at 12 and 24', () => {
    const down = Array.from({ length: 5 }, (): Action => ({ type: 'fontSizeStepped', delta: -1 }));
    const up = Array.from({ length: 15 }, (): Action => ({ type: 'fontSizeStepped', delta: 1 }));
    expect(fold(down).fontSize).toBe(12);
    expect(fold(up).fontSize).toBe(24);
  });

  test('the three dialogs have separate flags', () => {
    const s = fold([
      { type: 'modelsManagerOpened' }, { type: 'supportOpened' },
      { type: 'messageShown', title: 'Error', message: 'x' }, { type: 'messageClosed' },
    ]);
    expect([isOpen(s, 'models'), isOpen(s, 'support'), isOpen(s, 'message')]).toEqual([true, true, false]);
  });

  test.each<{ name: string; open: Action[]; left: [boolean, boolean, boolean, PopoverId | null] }>([
    { name: 'the message above the others', open: [{ type: 'modelsManagerOpened' }, { type: 'supportOpened' }, { type: 'guideOpened' }], left: [true, true, false, null] },
    { name: 'support above the models manager', open: [{ type: 'modelsManagerOpened' }, { type: 'supportOpened' }], left: [true, false, false, null] },
    { name: 'a dialog before the popover behind it', open: [toggle('task'), { type: 'modelsManagerOpened' }], left: [false, false, false, 'task'] },
    { name: 'the popover when no dialog is open', open: [toggle('task')], left: [false, false, false, null] },
  ])('Escape closes $name', ({ open, left }) => {
    const s = fold([...open, { type: 'dismissed' }]);
    expect([isOpen(s, 'models'), isOpen(s, 'support'), isOpen(s, 'message'), s.openPopover]).toEqual(left);
  });

  // Whatever opened first, a message lies over a question, a question over export, export over support.
  test.each<{ name: string; open: Action[]; tops: Array<string | null> }>([
    { name: 'a question asked under a message', open: [{ type: 'guideOpened' }, ASK(1)], tops: ['message', 'confirm', null] },
    { name: 'a message over a question over the manager', open: [{ type: 'modelsManagerOpened' }, ASK(2), { type: 'messageShown', title: 'E', message: 'x' }], tops: ['message', 'confirm', 'models', null] },
    { name: 'support opened over export', open: [{ type: 'exportOpened' }, { type: 'supportOpened' }], tops: ['export', 'support', null] },
  ])('Escape after Escape: $name', ({ open, tops }) => {
    let s = fold(open);
    const seen: Array<string | null> = [];
    for (let i = 0; i < tops.length; ++i) {
      seen.push(topDialog(s));
      s = reducer(s, { type: 'dismissed' });
    }
    expect(seen).toEqual(tops);
    expect(s.dialogs).toEqual([]);
  });

  test('Escape on a question answers it no and leaves the dialog under it', () => {
    const s = fold([{ type: 'modelsManagerOpened' }, ASK(7), { type: 'dismissed' }]);
    expect(s.confirmAnswer).toEqual({ id: 7, yes: false });
    expect(s.dialogs).toEqual([{ id: 'models' }]);
  });

  test('an answer to a question no longer asked changes nothing', () => {
    const asked = fold([ASK(1), ASK(2)]);
    expect(reducer(asked, { type: 'confirmAnswered', id: 1, yes: true })).toBe(asked);
    expect(openDialog(asked, 'confirm')?.request.id).toBe(2);
  });

  test('Escape with nothing open changes nothing', () => {
    const start = freshState();
    expect(reducer(start, { type: 'dismissed' })).toBe(start);
  });

  test('showMessage while open replaces the title and message', () => {
    const s = fold([{ type: 'guideOpened' }, { type: 'messageShown', title: 'Error', message: 'bad' }]);
    expect(shownMessage(s)).toEqual({ title: 'Error', message: 'bad' });
  });

  test('the rate from the slider is kept on the grid', () => {
    expect(fold([{ type: 'ttsRateChanged', rate: 1.3000000000000003 }]).ttsRate).toBe(1.3);
  });
});
