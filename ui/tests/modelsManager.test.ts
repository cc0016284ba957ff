import { afterEach, describe, expect, test, vi } from 'vitest';
import { answerConfirm } from '../src/flows/confirm';
import { listenToNative } from '../src/flows/listen';
import {
  addModelFromFile, cancelDownload, deleteModel, discardDownload, importModel, startDownload, watchModelFolder,
} from '../src/flows/models';
import { MODEL_CARDS } from '../src/state/catalog';
import { openAudioFile, startRecording } from '../src/flows/transcription';
import {
  downloadText, readDownloadReport, sizeText, type DownloadReport, type ModelEntry, type ModelsOnDisk,
} from '../src/state/models';
import { flowSetup, settle, shownMessage, shownQuestion } from './support';

afterEach(() => vi.restoreAllMocks());

const MB = 1024 * 1024;

function entry(name: string, sizeBytes: number, installed: boolean): ModelEntry {
  return { name, label: name, sizeBytes, installed, present: installed, multilingual: true, partialBytes: 0, downloading: false };
}

const LISTING: ModelsOnDisk = {
  folder: '/home/u/.cache/whisper',
  freeBytes: 80 * MB,
  models: [entry('tiny', 75572083, true), entry('base', 145262807, false), entry('turbo', 0, false)],
};

function report(model: string, state: DownloadReport['state'], receivedBytes = 0, message = ''): DownloadReport {
  return { model, state, receivedBytes, totalBytes: 145262807, bytesPerSecond: 0, message };
}

/** A page that has listed its model folder and listens to native events. */
function listedSetup(overrides = {}) {
  const setup = flowSetup({ modelsOnDisk: LISTING, ...overrides });
  listenToNative(setup.deps);
  return setup;
}

describe('words', () => {
  test.each([
    { bytes: 145262807, up: true, text: '139 MB' },
    { bytes: 145262807, up: false, text: '138 MB' },
    { bytes: 0, up: true, text: '0 MB' },
    { bytes: 3087371615, up: true, text: '2.9 GB' },
  ])('$bytes bytes are $text', ({ bytes, up, text }) => expect(sizeText(bytes, up)).toBe(text));

  test.each([
    { name: 'a tiny file', bytes: 75572083, text: '73 MB' },
    { name: 'the tiny card', bytes: MODEL_CARDS[0].sizeBytes, text: '73 MB' },
    { name: 'the medium card', bytes: MODEL_CARDS[3].sizeBytes, text: '1.4 GB' },
  ])('one unit for every size: $name reads $text', ({ bytes, text }) => expect(sizeText(bytes)).toBe(text));

  test.each([
    { r: report('base', 'running', 0), text: 'Waiting for the server…' },
    { r: { ...report('base', 'running', 0), totalBytes: 0 }, text: 'Waiting for the server…' },
    // A resumed download's first report counts the part already held.
    { r: report('base', 'running', 120 * MB), text: '86% · 120 MB of 139 MB' },
    { r: { ...report('base', 'running', 62 * MB), bytesPerSecond: 5.25 * MB }, text: '44% · 62 MB of 139 MB · 5.3 MB/s' },
    { r: { ...report('turbo', 'running', 3 * MB), totalBytes: 0 }, text: '3 MB' },
    { r: report('base', 'verifying', 145262807), text: 'Checking the download (SHA-256)…' },
  ])('progress reads $text', ({ r, text }) => expect(downloadText(r)).toBe(text));

  test.each([
    { detail: { ...report('base', 'done') }, ok: true },
    { detail: { ...report('base', 'done'), state: 'paused' }, ok: false },
    { detail: { state: 'done' }, ok: false },
    { detail: null, ok: false },
  ])('an event is read only when it is one ($detail.state)', ({ detail, ok }) =>
    expect(readDownloadReport(detail) !== null).toBe(ok));
});

describe('the manager', () => {
  test('a download returns at once; its events show on the model and the end lists the folder again', async () => {
    const { deps, state, native, send } = listedSetup();
    const flow = startDownload(deps, 'base');
    expect(native.calls.at(-1)).toMatchObject({ name: 'download_model', args: { modelName: 'base' } });
    expect(state().downloads.base.state).toBe('running');
    native.answer('download_model', null);
    await flow;
    send('download', report('base', 'running', 40 * MB));
    expect(state().downloads.base.receivedBytes).toBe(40 * MB);
    expect(native.names()).not.toContain('list_models');
    send('download', report('base', 'done', 145262807));
    native.answer('list_models', JSON.stringify({ ...LISTING, models: [entry('base', 145262807, true)] }));
    await settle();
    expect(state().modelsOnDisk?.models[0].installed).toBe(true);
  });

  test('a refused download shows its reason on the model', async () => {
    const { deps, state, native } = listedSetup();
    const flow = startDownload(deps, 'base');
    native.fail('download_model', 'The model "base" is already being downloaded');
    await flow;
    expect(state().downloads.base).toMatchObject({ state: 'failed', message: 'The model "base" is already being downloaded' });
  });

  test('cancel asks the native side to stop that model', async () => {
    const { deps, native } = listedSetup();
    const flow = cancelDownload(deps, 'base');
    expect(native.calls.at(-1)).toMatchObject({ name: 'cancel_download', args: { modelName: 'base' } });
    native.answer('cancel_download', null);
    await flow;
  });

  test.each([
    { name: 'Cancel keeps the model', yes: false, deleted: false },
    { name: 'Delete removes it and tells what it freed', yes: true, deleted: true },
  ])('delete asks first: $name', async ({ yes, deleted }) => {
    const { deps, state, native } = listedSetup();
    const flow = deleteModel(deps, entry('tiny', 75572083, true));
    expect(shownQuestion(state())).toMatchObject({
      title: 'Delete Model',
      text: 'Delete the tiny model (73 MB) from /home/u/.cache/whisper? Using it again means downloading it again.',
      confirmLabel: 'Delete',
    });
    answerConfirm(deps, shownQuestion(state())!.id, yes);
    await settle();
    expect(native.names().includes('delete_model')).toBe(deleted);
    if (deleted) {
      expect(native.calls.at(-1)?.args).toEqual({ modelName: 'tiny' });
      native.answer('delete_model', JSON.stringify({ freedBytes: 75572083 }));
      await settle();
      native.answer('list_models', JSON.stringify(LISTING));
      await flow;
      expect(state().toast?.message).toBe('Deleted tiny (72 MB freed)');
    } else {
      await flow;
      expect(state().toast).toBeNull();
    }
  });

  test.each([
    { name: 'Cancel keeps the part', yes: false },
    { name: 'Discard removes it, forgets its last report and lists the folder again', yes: true },
  ])('a paused download can be discarded after a question: $name', async ({ yes }) => {
    const { deps, state, native, send } = listedSetup();
    send('download', report('small', 'cancelled', 120 * MB, 'The download of "small" was cancelled'));
    native.answer('list_models', JSON.stringify(LISTING));
    const paused = { ...entry('small', 483617219, false), partialBytes: 120 * MB };
    const flow = discardDownload(deps, paused);
    await settle();
    expect(shownQuestion(state())).toMatchObject({
      title: 'Discard Download',
      text: 'Discard the partial download of small (120 MB in /home/u/.cache/whisper)? A later download starts again from the beginning.',
      confirmLabel: 'Discard',
    });
    const before = native.names().length;
    answerConfirm(deps, shownQuestion(state())!.id, yes);
    await settle();
    if (!yes) {
      await flow;
      expect(native.names().length).toBe(before);
      expect(state().downloads.small?.state).toBe('cancelled');
      return;
    }
    expect(native.calls.at(-1)).toMatchObject({ name: 'delete_model', args: { modelName: 'small' } });
    native.answer('delete_model', JSON.stringify({ freedBytes: 120 * MB }));
    await settle();
    expect(native.names().at(-1)).toBe('list_models');
    native.answer('list_models', JSON.stringify(LISTING));
    await flow;
    expect(state().toast?.message).toBe('Discarded the partial download of small (120 MB freed)');
    expect(state().downloads.small).toBeUndefined();
  });

  test('a refused discard is explained and the folder is listed again', async () => {
    const { deps, state, native } = listedSetup();
    const flow = discardDownload(deps, { ...entry('small', 483617219, false), partialBytes: MB });
    await settle();
    answerConfirm(deps, shownQuestion(state())!.id, true);
    await settle();
    native.fail('delete_model', 'Cannot remove small.pt.part: Permission denied');
    await settle();
    native.answer('list_models', JSON.stringify(LISTING));
    await flow;
    expect(shownMessage(state())).toEqual({ title: 'Discard Failed', message: 'Cannot remove small.pt.part: Permission denied' });
  });

  test('while watched, the folder is listed at once and 3 s after each listing ends, never twice at a time, until stopped', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { deps, native } = listedSetup();
      const count = () => native.names().filter((n) => n === 'list_models').length;
      const stop = watchModelFolder(deps);
      expect(count()).toBe(1);
      // A slow listing: nothing more is asked while it runs.
      vi.advanceTimersByTime(10_000);
      expect(count()).toBe(1);
      native.answer('list_models', JSON.stringify(LISTING));
      await settle();
      vi.advanceTimersByTime(2999);
      expect(count()).toBe(1);
      vi.advanceTimersByTime(1);
      expect(count()).toBe(2);
      native.answer('list_models', JSON.stringify(LISTING));
      await settle();
      stop();
      vi.advanceTimersByTime(30_000);
      expect(count()).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a watch stopped during a listing asks for no other', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { deps, native } = listedSetup();
      const stop = watchModelFolder(deps);
      stop();
      native.answer('list_models', JSON.stringify(LISTING));
      await settle();
      vi.advanceTimersByTime(30_000);
      expect(native.names()).toEqual(['list_models']);
    } finally {
      vi.useRealTimers();
    }
  });

  test.each([
    { name: 'a valid file is added', ok: true },
    { name: 'a refused file is explained', ok: false },
  ])('import: $name', async ({ ok }) => {
    const { deps, state, native } = listedSetup();
    const flow = importModel(deps, '/home/u/my-model.pt');
    expect(native.calls.at(-1)).toMatchObject({ name: 'import_model', args: { sourcePath: '/home/u/my-model.pt' } });
    if (ok) native.answer('import_model', JSON.stringify({ fileName: 'my-model.pt' }));
    else native.fail('import_model', 'Cannot add my-model.pt: it is not a readable Whisper model (bad zip)');
    await settle();
    native.answer('list_models', JSON.stringify(LISTING));
    await flow;
    if (ok) {
      expect(state().toast?.message).toBe('Added my-model.pt to the model folder');
    } else {
      expect(shownMessage(state())).toEqual({
        title: 'Add Model Failed', message: 'Cannot add my-model.pt: it is not a readable Whisper model (bad zip)',
      });
    }
  });
});

describe('add from file in the app', () => {
  test('the chosen path is imported; a cancelled dialog imports nothing', async () => {
    const { deps, native } = listedSetup();
    const cancelled = addModelFromFile(deps);
    native.answer('choose_model_file', '');
    await cancelled;
    expect(native.calls.map((c) => c.name)).not.toContain('import_model');

    const flow = addModelFromFile(deps);
    native.answer('choose_model_file', '/home/u/tuned.pt');
    await settle();
    expect(native.calls.at(-1)).toMatchObject({ name: 'import_model', args: { sourcePath: '/home/u/tuned.pt' } });
    native.answer('import_model', JSON.stringify({ fileName: 'tuned.pt' }));
    await settle();
    native.answer('list_models', JSON.stringify(LISTING));
    await flow;
  });
});

const DATA_URL = 'data:audio/wav;base64,UklGRg==';
const audio = () => new File([new Uint8Array([1, 2, 3])], 'talk.wav', { type: 'audio/wav' });

describe('no hidden downloads', () => {
  test('a missing model is asked about before a file is transcribed, then downloaded, then used', async () => {
    const { deps, state, native, send } = listedSetup({ modelName: 'base' });
    const flow = openAudioFile(deps, audio(), async () => DATA_URL);
    await settle();
    expect(shownQuestion(state())).toMatchObject({
      title: 'Download Model',
      text: 'The base model (139 MB) is not on this computer. Download it now?',
      confirmLabel: 'Download',
    });
    expect(native.names()).toEqual([]);
    answerConfirm(deps, shownQuestion(state())!.id, true);
    await settle();
    expect(native.calls.at(-1)).toMatchObject({ name: 'download_model', args: { modelName: 'base' } });
    native.answer('download_model', null);
    send('download', { ...report('base', 'running', 70 * MB), bytesPerSecond: 2 * MB });
    expect(state().status).toEqual({ text: 'Downloading the base model: 50% · 70 MB of 139 MB · 2.0 MB/s', type: 'info' });
    expect(native.names()).not.toContain('transcribe_audio_base64');
    send('download', report('base', 'done', 145262807));
    await settle();
    expect(native.calls.find((c) => c.name === 'transcribe_audio_base64')?.args).toMatchObject({ modelName: 'base' });
    native.answer('transcribe_audio_base64', '{"text":"hello"}');
    native.answer('list_models', JSON.stringify(LISTING));
    await flow;
    expect(state().transcript).toBe('hello');
  });

  test('a model whose file is there without its vocabulary asks for the vocabulary alone', async () => {
    const base = { ...entry('base', 145262807, false), vocabularyMissing: true };
    const { deps, state } = listedSetup({ modelName: 'base', modelsOnDisk: { ...LISTING, models: [base] } });
    const flow = openAudioFile(deps, audio(), async () => DATA_URL);
    await settle();
    expect(shownQuestion(state())?.text).toBe(
      'The base model is on this computer, but not its vocabulary. Download the vocabulary now?',
    );
    answerConfirm(deps, shownQuestion(state())!.id, false);
    await flow;
  });

  test.each([
    { name: 'Cancel', answer: (deps: ReturnType<typeof flowSetup>['deps'], id: number) => answerConfirm(deps, id, false) },
    { name: 'Escape', answer: (deps: ReturnType<typeof flowSetup>['deps']) => deps.store.dispatch({ type: 'dismissed' }) },
  ])('$name at the question downloads and transcribes nothing', async ({ answer }) => {
    const { deps, state, native } = listedSetup({ modelName: 'base' });
    const flow = openAudioFile(deps, audio(), async () => DATA_URL);
    await settle();
    answer(deps, shownQuestion(state())!.id);
    await flow;
    expect(native.names()).toEqual([]);
    expect(shownQuestion(state())).toBeNull();
    expect(state().status.text).toBe('The base model is not on this computer; nothing was transcribed.');
  });

  test('a failed download is shown and nothing is transcribed', async () => {
    const { deps, state, native, send } = listedSetup({ modelName: 'base' });
    const flow = openAudioFile(deps, audio(), async () => DATA_URL);
    await settle();
    answerConfirm(deps, shownQuestion(state())!.id, true);
    await settle();
    native.answer('download_model', null);
    const offline =
      "The download of \"base\" failed: Can't reach the model server. Check the connection, or download base.pt from " +
      'https://example.invalid/base.pt into /home/u/.cache/whisper';
    send('download', report('base', 'failed', 0, offline));
    native.answer('list_models', JSON.stringify(LISTING));
    await flow;
    expect(shownMessage(state())).toEqual({ title: 'Download Failed', message: offline });
    expect(native.names()).not.toContain('transcribe_audio_base64');
  });

  test('a recording asks before it starts', async () => {
    const { deps, state, native } = listedSetup({ modelName: 'base' });
    const flow = startRecording(deps);
    await settle();
    expect(shownQuestion(state())?.text).toBe('The base model (139 MB) is not on this computer. Download it now?');
    expect(native.names()).toEqual([]);
    expect(state().activity.starting).toBe(true);
    answerConfirm(deps, shownQuestion(state())!.id, false);
    await flow;
    expect(native.names()).toEqual([]);
    expect(state().activity).toMatchObject({ recording: null, starting: false });
  });

  test.each([
    { name: 'a model on disk', overrides: { modelName: 'tiny' as const } },
    {
      name: 'a file of the user\'s own under the name',
      overrides: { modelName: 'base' as const, modelsOnDisk: { ...LISTING, models: [{ ...entry('base', 1, false), present: true }] } },
    },
    { name: 'a folder never listed', overrides: { modelName: 'base' as const, modelsOnDisk: null } },
  ])('$name is used without a question', async ({ overrides }) => {
    const { deps, state, native } = listedSetup(overrides);
    void startRecording(deps);
    expect(native.names()).toEqual(['start_native_recording']);
    expect(shownQuestion(state())).toBeNull();
  });
});
