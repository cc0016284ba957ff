import { describe, expect, test } from 'vitest';
import { answerConfirm } from '../src/flows/confirm';
import { listenToNative } from '../src/flows/listen';
import { chooseAudioFiles, filesOpened, receiveOpenedFiles } from '../src/flows/openFiles';
import {
  EMPTY_QUEUE, createFileQueue, fileName, fileQueueReducer, nextQueued, type FileQueueAction,
  type FileQueueState,
} from '../src/flows/queue';
import { transcribeFilePath } from '../src/flows/transcription';
import { READY_MESSAGE } from '../src/state/rules';
import { flowSetup, settle, shownMessage, shownQuestion } from './support';

const fold = (actions: FileQueueAction[], from: FileQueueState = EMPTY_QUEUE) => actions.reduce(fileQueueReducer, from);
const summary = (state: FileQueueState) => state.files.map((f) => `${f.id}:${f.name}:${f.status}${f.error ? `(${f.error})` : ''}`);

describe('fileName', () => {
  test.each([
    { path: '/home/u/talk.mp3', name: 'talk.mp3' },
    { path: '/home/u/a b/c d.wav', name: 'c d.wav' },
    { path: 'relative.ogg', name: 'relative.ogg' },
    { path: '/music/album/', name: 'album' },
    { path: '/', name: '/' },
  ])('$path -> $name', ({ path, name }) => expect(fileName(path)).toBe(name));
});

describe('the queue as the user sees it', () => {
  test.each([
    { name: 'files are queued in order with their names',
      actions: [{ type: 'filesAdded', paths: ['/a/one.mp3', '/b/two.wav'] }],
      expected: ['1:one.mp3:queued', '2:two.wav:queued'] },
    { name: 'one runs, the others wait',
      actions: [{ type: 'filesAdded', paths: ['/a/one.mp3', '/b/two.wav'] }, { type: 'fileStarted', id: 1 }],
      expected: ['1:one.mp3:running', '2:two.wav:queued'] },
    { name: 'done and failed are kept with the reason',
      actions: [{ type: 'filesAdded', paths: ['/a/one.mp3', '/b/two.wav'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileFinished', id: 1, error: null }, { type: 'fileStarted', id: 2 },
        { type: 'fileFinished', id: 2, error: 'not audio' }],
      expected: ['1:one.mp3:done', '2:two.wav:failed(not audio)'] },
    { name: 'files added while one runs join the list',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'filesAdded', paths: ['/two.mp3'] }],
      expected: ['1:one.mp3:running', '2:two.mp3:queued'] },
    { name: 'a new batch after the last has finished keeps the earlier files until dismissed',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileFinished', id: 1, error: 'bad' }, { type: 'filesAdded', paths: ['/two.mp3'] }],
      expected: ['1:one.mp3:failed(bad)', '2:two.mp3:queued'] },
    { name: 'finished files are dismissed one by one, whatever their end',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3', '/three.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileFinished', id: 1, error: null }, { type: 'fileStarted', id: 2 }, { type: 'fileFinished', id: 2, error: 'bad' },
        { type: 'fileStarted', id: 3 }, { type: 'fileFinished', id: 3, error: 'Transcription cancelled' },
        { type: 'fileDismissed', id: 2 }, { type: 'fileDismissed', id: 3 }],
      expected: ['1:one.mp3:done'] },
    { name: 'a file queued, running or downloading its model cannot be dismissed',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3'] }, { type: 'fileDismissed', id: 2 },
        { type: 'fileStarted', id: 1 }, { type: 'fileDismissed', id: 1 },
        { type: 'fileStageChanged', id: 1, stage: 'downloading' }, { type: 'fileDismissed', id: 1 }, { type: 'fileDismissed', id: 9 }],
      expected: ['1:one.mp3:downloading', '2:two.mp3:queued'] },
    { name: 'nothing added changes nothing',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileFinished', id: 1, error: null }, { type: 'filesAdded', paths: [] }],
      expected: ['1:one.mp3:done'] },
    { name: 'a cancelled file cancels the ones waiting behind it, not those already done',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3', '/three.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileFinished', id: 1, error: null }, { type: 'fileStarted', id: 2 },
        { type: 'fileFinished', id: 2, error: 'Transcription cancelled' }],
      expected: ['1:one.mp3:done', '2:two.mp3:cancelled', '3:three.mp3:cancelled'] },
    { name: 'files added after a cancel are queued afresh',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileFinished', id: 1, error: 'Transcription cancelled' }, { type: 'filesAdded', paths: ['/four.mp3'] }],
      expected: ['1:one.mp3:cancelled', '2:two.mp3:cancelled', '3:four.mp3:queued'] },
    { name: 'a file waiting on its model says so, then transcribes',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileStageChanged', id: 1, stage: 'downloading' }],
      expected: ['1:one.mp3:downloading', '2:two.mp3:queued'] },
    { name: 'once the model is in place the file is transcribing',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileStageChanged', id: 1, stage: 'downloading' }, { type: 'fileStageChanged', id: 1, stage: 'transcribing' }],
      expected: ['1:one.mp3:running'] },
    { name: 'a failed download fails the file with its reason; the next one waits its turn',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3'] }, { type: 'fileStarted', id: 1 },
        { type: 'fileStageChanged', id: 1, stage: 'downloading' }, { type: 'fileFinished', id: 1, error: 'offline' }],
      expected: ['1:one.mp3:failed(offline)', '2:two.mp3:queued'] },
    { name: 'a stage for a file not started is ignored',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3'] }, { type: 'fileStageChanged', id: 1, stage: 'downloading' },
        { type: 'fileStarted', id: 1 }, { type: 'fileFinished', id: 1, error: null },
        { type: 'fileStageChanged', id: 1, stage: 'downloading' }],
      expected: ['1:one.mp3:done'] },
    { name: 'a finish for a file that is not running is ignored',
      actions: [{ type: 'filesAdded', paths: ['/one.mp3'] }, { type: 'fileFinished', id: 1, error: null },
        { type: 'fileFinished', id: 7, error: null }],
      expected: ['1:one.mp3:queued'] },
  ] satisfies { name: string; actions: FileQueueAction[]; expected: string[] }[])('$name', ({ actions, expected }) => {
    expect(summary(fold(actions))).toEqual(expected);
  });

  test('the next file is the first queued one, and none while one runs', () => {
    const two = fold([{ type: 'filesAdded', paths: ['/one.mp3', '/two.mp3'] }]);
    expect(nextQueued(two)?.name).toBe('one.mp3');
    expect(nextQueued(fileQueueReducer(two, { type: 'fileStarted', id: 1 }))).toBeUndefined();
    expect(nextQueued(fold([{ type: 'fileStarted', id: 1 }, { type: 'fileStageChanged', id: 1, stage: 'downloading' }], two))).toBeUndefined();
    expect(nextQueued(EMPTY_QUEUE)).toBeUndefined();
  });
});

/** A transcriber whose calls wait until the test answers them. */
function fakeTranscriber() {
  const calls: { path: string; finish: (error: string | null) => void; fail: (e: unknown) => void }[] = [];
  const transcribe = (path: string) =>
    new Promise<string | null>((finish, fail) => {
      calls.push({ path, finish, fail });
    });
  return { calls, transcribe };
}

describe('the queue runner', () => {
  test('runs one file at a time, in order, including files added meanwhile', async () => {
    const fake = fakeTranscriber();
    const queue = createFileQueue(fake.transcribe);
    queue.add(['/a.mp3', '/b.mp3']);
    await settle();
    expect(fake.calls.map((c) => c.path)).toEqual(['/a.mp3']);
    queue.add(['/c.mp3']);
    fake.calls[0].finish(null);
    await settle();
    expect(fake.calls.map((c) => c.path)).toEqual(['/a.mp3', '/b.mp3']);
    fake.calls[1].finish('cannot decode');
    await settle();
    fake.calls[2].fail(new Error('gone'));
    await queue.idle();
    expect(summary(queue.getState())).toEqual(['1:a.mp3:done', '2:b.mp3:failed(cannot decode)', '3:c.mp3:failed(Error: gone)']);
  });

  test('a file added just as the last one finishes still runs', async () => {
    const fake = fakeTranscriber();
    const queue = createFileQueue(fake.transcribe);
    queue.add(['/a.mp3']);
    await settle();
    fake.calls[0].finish(null);
    queue.add(['/b.mp3']);
    await settle();
    expect(fake.calls.map((c) => c.path)).toEqual(['/a.mp3', '/b.mp3']);
    fake.calls[1].finish(null);
    await queue.idle();
    expect(summary(queue.getState())).toEqual(['1:a.mp3:done', '2:b.mp3:done']);
  });

  test('listeners hear every change', async () => {
    const fake = fakeTranscriber();
    const queue = createFileQueue(fake.transcribe);
    const seen: string[][] = [];
    queue.subscribe(() => seen.push(summary(queue.getState())));
    queue.add(['/a.mp3']);
    await settle();
    fake.calls[0].finish(null);
    await queue.idle();
    expect(seen).toEqual([['1:a.mp3:queued'], ['1:a.mp3:running'], ['1:a.mp3:done']]);
  });
});

describe('Open Audio in the app', () => {
  function setup() {
    const flow = flowSetup({ modelName: 'small.en', language: 'hi', task: 'translate' });
    const queue = createFileQueue((path) => transcribeFilePath(flow.deps, path));
    return { ...flow, queue };
  }

  test('every chosen file is transcribed by path, one after another', async () => {
    const { native, deps, queue, state } = setup();
    const flow = chooseAudioFiles(deps, queue);
    native.answer('choose_audio_files', '["/talks/one.mp3","/talks/two.wav"]');
    await flow;
    await settle();
    expect(native.names()).toEqual(['choose_audio_files', 'transcribe_local_file']);
    expect(native.calls[1].args).toEqual({ filePath: '/talks/one.mp3', modelName: 'small.en', language: 'hi', task: 'translate' });
    expect(state().activity.processing).toBe(true);
    native.answer('transcribe_local_file', '{"text":"first","language":"en"}');
    await settle();
    expect(state().status.text).toBe("Transcribing file using Whisper 'small.en' model... This may take a moment.");
    expect(native.calls[2].args).toEqual({ filePath: '/talks/two.wav', modelName: 'small.en', language: 'hi', task: 'translate' });
    native.answer('transcribe_local_file', '{"text":"second","language":"en"}');
    await queue.idle();
    expect(state().status).toEqual({ text: 'Successfully transcribed: two.wav', type: 'success' });
    expect(state().activity.processing).toBe(false);
    expect(native.names().filter((n) => n === 'transcribe_audio_base64')).toEqual([]);
    expect(summary(queue.getState())).toEqual(['1:one.mp3:done', '2:two.wav:done']);
  });

  test('a failed file is marked, shown, and the next one still runs', async () => {
    const { native, queue, state } = setup();
    queue.add(['/bad.txt', '/good.mp3']);
    await settle();
    native.fail('transcribe_local_file', 'Could not read audio from "bad.txt": not an audio or video file');
    await settle();
    expect(shownMessage(state())).toEqual({ title: 'Error', message: 'Could not read audio from "bad.txt": not an audio or video file' });
    native.answer('transcribe_local_file', '{"error":"model exploded"}');
    await queue.idle();
    expect(state().transcript).toBe(READY_MESSAGE);
    expect(summary(queue.getState())).toEqual([
      '1:bad.txt:failed(Could not read audio from "bad.txt": not an audio or video file)',
      '2:good.mp3:failed(model exploded)',
    ]);
  });

  describe('with a model not on this computer', () => {
    function missingSetup() {
      const flow = flowSetup({
        modelName: 'small.en',
        modelsOnDisk: { folder: '/m', freeBytes: 0, models: [
          { name: 'small.en', label: 'Small English', sizeBytes: 483617219, installed: false, present: false, multilingual: false, partialBytes: 0, downloading: false },
        ] },
      });
      listenToNative(flow.deps);
      const queue = createFileQueue((path, stage) => transcribeFilePath(flow.deps, path, stage));
      return { ...flow, queue };
    }
    const download = (state: 'done' | 'failed' | 'cancelled', message = '') =>
      ({ model: 'small.en', receivedBytes: 0, totalBytes: 483617219, bytesPerSecond: 0, state, message });

    test('the file says it waits on the download, then transcribes', async () => {
      const { native, deps, queue, state, send } = missingSetup();
      queue.add(['/one.mp3']);
      await settle();
      expect(shownQuestion(state())?.title).toBe('Download Model');
      expect(summary(queue.getState())).toEqual(['1:one.mp3:running']);
      answerConfirm(deps, shownQuestion(state())!.id, true);
      await settle();
      expect(summary(queue.getState())).toEqual(['1:one.mp3:downloading']);
      native.answer('download_model', null);
      send('download', download('done'));
      await settle();
      expect(summary(queue.getState())).toEqual(['1:one.mp3:running']);
      native.answer('transcribe_local_file', '{"text":"words"}');
      await queue.idle();
      expect(summary(queue.getState())).toEqual(['1:one.mp3:done']);
    });

    const OFFLINE = "The download of \"small.en\" failed: Can't reach the model server.";
    test.each([
      { name: 'a failed download fails the file with its reason',
        end: download('failed', OFFLINE), expected: [`1:one.mp3:failed(${OFFLINE})`, '2:two.mp3:downloading'] },
      { name: 'a failed download without a message still says it failed',
        end: download('failed'), expected: ['1:one.mp3:failed(The download of "small.en" failed)', '2:two.mp3:downloading'] },
      { name: 'a cancelled download cancels the file and those behind it',
        end: download('cancelled'), expected: ['1:one.mp3:cancelled', '2:two.mp3:cancelled'] },
    ])('$name', async ({ end, expected }) => {
      const { native, deps, queue, state, send } = missingSetup();
      queue.add(['/one.mp3', '/two.mp3']);
      await settle();
      answerConfirm(deps, shownQuestion(state())!.id, true);
      await settle();
      native.answer('download_model', null);
      send('download', end);
      await settle();
      // A failed file does not stop the queue: the next one asks again.
      if (shownQuestion(state())) answerConfirm(deps, shownQuestion(state())!.id, true);
      await settle();
      expect(summary(queue.getState())).toEqual(expected);
      expect(native.names()).not.toContain('transcribe_local_file');
    });
  });

  test('cancelling the dialog queues nothing', async () => {
    const { native, deps, queue, state } = setup();
    const flow = chooseAudioFiles(deps, queue);
    native.answer('choose_audio_files', '[]');
    await flow;
    expect(native.names()).toEqual(['choose_audio_files']);
    expect(queue.getState().files).toEqual([]);
    expect(state().activity.processing).toBe(false);
  });

  test.each([
    { name: 'a failing dialog', settleDialog: (n: ReturnType<typeof setup>['native']) => n.fail('choose_audio_files', 'No file dialog can be shown here'),
      message: 'No file dialog can be shown here' },
    { name: 'a strange answer', settleDialog: (n: ReturnType<typeof setup>['native']) => n.answer('choose_audio_files', 'true'),
      message: 'Unexpected answer from the native side to choose_audio_files: the reply is boolean true, expected a list' },
  ])('$name is shown as an error and queues nothing', async ({ settleDialog, message }) => {
    const { native, deps, queue, state } = setup();
    const flow = chooseAudioFiles(deps, queue);
    settleDialog(native);
    await flow;
    expect(state().status).toEqual({ text: `Error: ${message}`, type: 'error' });
    expect(shownMessage(state())).toEqual({ title: 'Error', message });
    expect(queue.getState().files).toEqual([]);
  });

  test('files opened from outside are queued; what is not a path is left out', async () => {
    const { native, queue } = setup();
    filesOpened(queue, ['/a.mp3', 3, '', '/b.mp3']);
    filesOpened(queue, 'not a list');
    await settle();
    expect(summary(queue.getState())).toEqual(['1:a.mp3:running', '2:b.mp3:queued']);
    expect(native.names()).toEqual(['transcribe_local_file']);
  });
});

describe('files opened from outside the page', () => {
  test('those opened before the page listened are queued first, then each event in turn', async () => {
    const { native, deps, send } = flowSetup();
    const fake = fakeTranscriber();
    const queue = createFileQueue(fake.transcribe);
    const stop = receiveOpenedFiles(deps, queue);
    native.answer('take_opened_files', '["/a.mp3","/b.mp3"]');
    await settle();
    send('open-files', { paths: ['/c.mp3'] });
    expect(summary(queue.getState())).toEqual(['1:a.mp3:running', '2:b.mp3:queued', '3:c.mp3:queued']);
    stop();
    send('open-files', { paths: ['/d.mp3'] });
    await settle();
    expect(queue.getState().files.map((f) => f.name)).toEqual(['a.mp3', 'b.mp3', 'c.mp3']);
  });

  test.each([
    { name: 'a failed take', settleTake: (n: ReturnType<typeof flowSetup>['native']) => n.fail('take_opened_files', 'Command take_opened_files not found') },
    { name: 'a strange answer', settleTake: (n: ReturnType<typeof flowSetup>['native']) => n.answer('take_opened_files', '{}') },
  ])('$name queues nothing and events still arrive', async ({ settleTake }) => {
    const { native, deps, send } = flowSetup();
    const queue = createFileQueue(async () => null);
    receiveOpenedFiles(deps, queue);
    settleTake(native);
    await settle();
    expect(queue.getState().files).toEqual([]);
    send('open-files', { paths: ['/e.wav'] });
    await queue.idle();
    expect(summary(queue.getState())).toEqual(['1:e.wav:done']);
  });
});
