import { describe, expect, test, vi } from 'vitest';
import { exportFile, exportTranscription, type SaveTextFile } from '../src/flows/export';
import type { TimedBlock } from '../src/timing/segments';
import { flowSetup, isOpen, shownMessage } from './support';

const TALK: TimedBlock = {
  id: 'a', baseName: 'talk', language: 'en', text: 'Hello world. Bye.',
  segments: [
    { start: 0, end: 1.5, text: ' Hello world.', words: [{ word: ' Hello', start: 0, end: 0.7, probability: 0.91 }] },
    { start: 1.5, end: 2, text: ' Bye.' },
  ],
};
const MEMO: TimedBlock = {
  id: 'b', baseName: 'recording-2026-12-15_14-05-09', language: 'en', text: 'Second one.',
  segments: [{ start: 0.25, end: 1, text: ' Second one.' }],
};
const LOG = `${TALK.text}\n${MEMO.text}`;

describe('exportFile', () => {
  test.each([
    { format: 'srt', scope: 'last', name: 'recording-2026-12-15_14-05-09.srt', text: '1\n00:00:00,250 --> 00:00:01,000\nSecond one.\n\n' },
    {
      format: 'srt', scope: 'all', name: 'talk.srt',
      text: '1\n00:00:00,000 --> 00:00:01,500\nHello world.\n\n2\n00:00:01,500 --> 00:00:02,000\nBye.\n\n3\n00:00:02,250 --> 00:00:03,000\nSecond one.\n\n',
    },
    { format: 'vtt', scope: 'last', name: 'recording-2026-12-15_14-05-09.vtt', text: 'WEBVTT\n\n00:00.250 --> 00:01.000\nSecond one.\n\n' },
    { format: 'txt', scope: 'all', name: 'talk.txt', text: 'Hello world.\nBye.\nSecond one.\n' },
  ] as const)('$format of $scope', ({ format, scope, name, text }) => {
    const { state } = flowSetup({ transcript: LOG, timedLog: [TALK, MEMO] });
    expect(exportFile(state(), { format, scope })).toEqual({ name, text });
  });

  test.each([true, false])('JSON keeps the words a transcription has (asking for more: %s)', (wordTimings) => {
    const { state } = flowSetup({ transcript: `notes\n${TALK.text}`, timedLog: [TALK], wordTimings });
    const file = exportFile(state(), { format: 'json', scope: 'last' })!;
    expect(file.name).toBe('talk.json');
    const json = JSON.parse(file.text);
    expect(json).toMatchObject({ text: TALK.text, language: 'en' });
    expect(json.segments.map((s: { words?: unknown }) => s.words)).toEqual([TALK.segments[0].words, undefined]);
  });

  test.each([
    { name: 'an empty log', transcript: '', timedLog: [] },
    { name: 'a log of typed text', transcript: 'my notes', timedLog: [] },
    { name: 'a transcription edited since', transcript: 'Hello world, bye.', timedLog: [TALK] },
  ])('$name has nothing to export', ({ transcript, timedLog }) => {
    const { state } = flowSetup({ transcript, timedLog });
    expect(exportFile(state(), { format: 'txt', scope: 'all' })).toBeNull();
  });

  test('"last" means the last transcription still unchanged in the log', () => {
    const { state } = flowSetup({ transcript: `${TALK.text}\nSecond one, edited.`, timedLog: [TALK, MEMO] });
    expect(exportFile(state(), { format: 'txt', scope: 'last' })).toEqual({ name: 'talk.txt', text: 'Hello world.\nBye.\n' });
  });
});

describe('exportTranscription', () => {
  const setup = () => flowSetup({ transcript: LOG, timedLog: [TALK, MEMO], dialogs: [{ id: 'export' }] });

  test('the file goes to the save dialog; its path is reported', async () => {
    const { deps, state } = setup();
    const save = vi.fn<SaveTextFile>(async () => '/home/me/talk.vtt');
    await exportTranscription(deps, save, { format: 'vtt', scope: 'all' });
    expect(save).toHaveBeenCalledTimes(1);
    expect(save.mock.calls[0][0]).toBe('talk.vtt');
    expect(save.mock.calls[0][1]).toMatch(/^WEBVTT\n\n00:00\.000 --> 00:01\.500\nHello world\.\n\n/);
    expect(isOpen(state(), 'export')).toBe(false);
    expect(state().status).toEqual({ text: 'Exported to /home/me/talk.vtt', type: 'success' });
    expect(state().toast?.message).toBe('Export saved!');
  });

  test('a cancelled save dialog changes nothing but closing the export dialog', async () => {
    const { deps, state } = setup();
    const before = state();
    await exportTranscription(deps, async () => '', { format: 'srt', scope: 'last' });
    expect(state()).toEqual({ ...before, dialogs: [] });
  });

  test('a failed save is shown and loses nothing', async () => {
    const { deps, state } = setup();
    await exportTranscription(deps, async () => Promise.reject('Could not write /ro/talk.srt: Read-only file system'), { format: 'srt', scope: 'last' });
    expect(state().status).toEqual({ text: 'Export failed: Could not write /ro/talk.srt: Read-only file system', type: 'error' });
    expect(shownMessage(state())).toEqual({ title: 'Export Failed', message: 'Could not write /ro/talk.srt: Read-only file system' });
    expect(state()).toMatchObject({ transcript: LOG, timedLog: [TALK, MEMO] });
  });

  test('nothing timed: a toast, and no save dialog', async () => {
    const { deps, state } = flowSetup({ transcript: 'typed only', dialogs: [{ id: 'export' }] });
    const save = vi.fn<SaveTextFile>();
    await exportTranscription(deps, save, { format: 'srt', scope: 'all' });
    expect(save).not.toHaveBeenCalled();
    expect(state().toast).toMatchObject({ message: 'No timed text to export!', type: 'error' });
  });
});
