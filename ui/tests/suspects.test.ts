import { describe, expect, test } from 'vitest';
import { exportFile } from '../src/flows/export';
import { openAudioFile } from '../src/flows/transcription';
import { reducer, type Action } from '../src/state/reducer';
import { standingBlocks } from '../src/state/timedState';
import type { PageState } from '../src/state/types';
import { logLines } from '../src/timing/log';
import { readSegments, type TimedBlock } from '../src/timing/segments';
import { suspectCounts, suspectLabel, suspectNotice } from '../src/timing/suspects';
import { flowSetup, freshState, settle } from './support';

// A transcription whose middle passage the engine dropped as a repeat, and
// whose last one it decoded again over silence.
const LOOPED: TimedBlock = {
  id: 'a', baseName: 'talk', language: 'en', text: 'Hello there. Thank you.',
  segments: [
    { start: 0, end: 1.5, text: ' Hello there.' },
    { start: 1.5, end: 1.5, text: ' Hello there.', suspect: { reason: 'repeated_text', action: 'dropped' } },
    { start: 1.5, end: 3, text: ' Thank you.', suspect: { reason: 'no_speech', action: 'redecoded' } },
  ],
};
const LOG = `My notes\n${LOOPED.text}`;

const fold = (actions: Action[], start: PageState) => actions.reduce(reducer, start);
const logState = () => freshState({ transcript: LOG, timedLog: [LOOPED] });
const segmentsOf = (s: PageState) => s.timedLog[0].segments;

describe('labels and the notice', () => {
  test.each([
    { suspect: { reason: 'loop', action: 'dropped' }, label: 'Repeating phrase, dropped' },
    { suspect: { reason: 'repeated_text', action: 'redecoded' }, label: 'Repeated text, decoded again' },
    { suspect: { reason: 'stacked', action: 'dropped' }, label: 'Stacked segments, dropped' },
    { suspect: { reason: 'no_speech', action: 'kept' }, label: 'No speech heard, left as it was' },
    { suspect: { reason: 'low_confidence', action: 'kept' }, label: 'Low confidence, left as it was' },
    // A newer engine's reason still reads as a mark.
    { suspect: { reason: 'something_new', action: 'unheard_of' }, label: 'Suspect text' },
  ])('$label', ({ suspect, label }) => {
    expect(suspectLabel(suspect)).toBe(label);
  });

  test.each([
    { segments: LOOPED.segments, notice: '2 passages repaired (loops decoded again or dropped).' },
    {
      segments: [...LOOPED.segments, { start: 3, end: 4, text: ' Hm.', suspect: { reason: 'no_speech', action: 'kept' } }],
      notice: '2 passages repaired (loops decoded again or dropped), 1 passage marked for review.',
    },
    { segments: [{ start: 0, end: 1, text: ' Fine.' }], notice: '' },
  ])('$notice', ({ segments, notice }) => {
    expect(suspectNotice(suspectCounts(segments))).toBe(notice);
  });
});

test('stored segments keep a well-formed mark and lose a malformed one', () => {
  expect(readSegments([
    { start: 0, end: 1, text: ' a', suspect: { reason: 'loop', action: 'dropped' } },
    { start: 1, end: 2, text: ' b', suspect: { reason: 3, action: 'kept' } },
    { start: 2, end: 3, text: ' c', suspect: 'loop' },
  ])).toEqual([
    { start: 0, end: 1, text: ' a', suspect: { reason: 'loop', action: 'dropped' } },
    { start: 1, end: 2, text: ' b' },
    { start: 2, end: 3, text: ' c' },
  ]);
});

test('the timed view carries the marks; a dropped line stands, empty, where it would go back', () => {
  const lines = logLines(LOG, [LOOPED]);
  const at = LOG.indexOf('Hello');
  expect(lines.map((l) => [l.text, l.from, l.to, l.kind === 'timed' ? l.suspect?.action : undefined])).toEqual([
    ['My notes', 0, 8, undefined],
    ['Hello there.', at, at + 12, undefined],
    ['Hello there.', at + 12, at + 12, 'dropped'],
    ['Thank you.', at + 13, at + 23, 'redecoded'],
  ]);
});

describe('keeping and removing a marked passage', () => {
  test.each([
    {
      name: 'keeping a passage in the text takes its mark away',
      actions: [{ type: 'passageKept', block: 'a', index: 2 }],
      log: LOG,
      marks: [undefined, 'dropped', undefined],
    },
    {
      name: 'keeping a dropped passage puts it back after the one before it',
      actions: [{ type: 'passageKept', block: 'a', index: 1 }],
      log: 'My notes\nHello there. Hello there. Thank you.',
      marks: [undefined, undefined, 'redecoded'],
    },
    {
      name: 'removing a passage in the text leaves it dropped, without a double space',
      actions: [{ type: 'passageRemoved', block: 'a', index: 2 }],
      log: 'My notes\nHello there.',
      marks: [undefined, 'dropped', 'dropped'],
    },
    {
      name: 'removed, then kept after all: the text is as it came',
      actions: [{ type: 'passageRemoved', block: 'a', index: 2 }, { type: 'passageKept', block: 'a', index: 2 }],
      log: LOG,
      marks: [undefined, 'dropped', undefined],
    },
    {
      name: 'removing a dropped passage forgets it',
      actions: [{ type: 'passageRemoved', block: 'a', index: 1 }],
      log: LOG,
      marks: [undefined, 'redecoded'],
    },
  ] as const)('$name', ({ actions, log, marks }) => {
    const s = fold([...actions], logState());
    expect(s.transcript).toBe(log);
    expect(segmentsOf(s).map((seg) => seg.suspect?.action)).toEqual(marks);
    // The transcription still stands in the log with its timings.
    expect(standingBlocks(s).map((b) => b.id)).toEqual(['a']);
  });

  test('removing the first passage takes the space after it', () => {
    const first: TimedBlock = {
      id: 'b', baseName: 'clip', language: 'en', text: 'Thanks for watching. Hello.',
      segments: [{ start: 0, end: 2, text: ' Thanks for watching.', suspect: { reason: 'no_speech', action: 'kept' } }, { start: 2, end: 3, text: ' Hello.' }],
    };
    const s = fold([{ type: 'passageRemoved', block: 'b', index: 0 }], freshState({ transcript: `x\n${first.text}`, timedLog: [first] }));
    expect(s.transcript).toBe('x\nHello.');
    expect(segmentsOf(s)[0].suspect).toEqual({ reason: 'no_speech', action: 'dropped' });
  });

  test('an unmarked passage is not for the user to settle here', () => {
    const s = logState();
    expect(fold([{ type: 'passageRemoved', block: 'a', index: 0 }, { type: 'passageKept', block: 'a', index: 0 }], s)).toBe(s);
  });

  test('a transcription the user has edited is left alone', () => {
    const edited = { ...logState(), transcript: LOG.replace('Thank', 'THANK') };
    expect(fold([{ type: 'passageRemoved', block: 'a', index: 2 }, { type: 'passageKept', block: 'a', index: 1 }], edited)).toBe(edited);
  });
});

describe('export', () => {
  test.each([
    { withDropped: false, text: 'Hello there.\nThank you.\n' },
    { withDropped: true, text: 'Hello there.\nHello there.\nThank you.\n' },
  ])('txt with the dropped passages: $withDropped', ({ withDropped, text }) => {
    const { state } = flowSetup({ transcript: LOG, timedLog: [LOOPED] });
    expect(exportFile(state(), { format: 'txt', scope: 'last', withDropped })?.text).toBe(text);
  });

  test('json carries the marks', () => {
    const { state } = flowSetup({ transcript: LOG, timedLog: [LOOPED] });
    const json = JSON.parse(exportFile(state(), { format: 'json', scope: 'last', withDropped: true })!.text);
    expect(json.segments.map((s: { suspect?: unknown }) => s.suspect)).toEqual([
      undefined, { reason: 'repeated_text', action: 'dropped' }, { reason: 'no_speech', action: 'redecoded' },
    ]);
  });
});

describe('a transcription with marks', () => {
  test.each([
    { loopGuard: true, skipSilence: false, extra: {} },
    { loopGuard: false, skipSilence: false, extra: { loopGuard: false } },
    { loopGuard: true, skipSilence: true, extra: { vad: true } },
    { loopGuard: false, skipSilence: true, extra: { loopGuard: false, vad: true } },
  ])('asks the engine to repair unless turned off, and to skip silence when asked (guard: $loopGuard, skip: $skipSilence)', async ({ loopGuard, skipSilence, extra }) => {
    const { native, deps } = flowSetup({ loopGuard, skipSilence });
    void openAudioFile(deps, new File([new Uint8Array([1])], 'a.wav'), async () => 'data:,');
    await settle();
    expect(native.calls.map((c) => c.args)).toEqual([
      { audioBase64: 'data:,', modelName: 'base', language: 'en', task: 'transcribe', ...extra },
    ]);
  });

  test('says how many passages were repaired, and keeps the marks', async () => {
    const { native, deps, state } = flowSetup();
    const flow = openAudioFile(deps, new File([new Uint8Array([1])], 'talk.wav'), async () => 'data:,');
    await settle();
    native.answer('transcribe_audio_base64', JSON.stringify({ text: LOOPED.text, language: 'en', segments: LOOPED.segments }));
    await flow;
    expect(state().toast?.message).toBe('Loop guard: 2 passages repaired (loops decoded again or dropped).');
    expect(state().timedLog[0].segments).toEqual(LOOPED.segments);
  });
});
