import { afterAll, afterEach, beforeAll, expect, inject, test } from 'vitest';
import type { Page } from 'playwright-core';
import { seriousViolations } from './axe';
import { openSession, sendNative, serveDist, type Session } from './harness';

// A stand-in for the host's bridge, injected at document start as the app does.
// It records every call and answers like the native side would.
function installBridge() {
  const calls: Array<[string, unknown]> = [];
  // What a cancelled download of "medium" left, until it is discarded.
  let mediumPart = 100 * 1024 * 1024;
  (window as unknown as { bridgeCalls: typeof calls }).bridgeCalls = calls;
  const answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
    get_model_folder_path: async () => '/home/tester/.cache/whisper',
    check_tts_availability: async () => false,
    list_audio_devices: async () => '{"devices":[{"index":4,"name":"Test Mic"}]}',
    take_opened_files: async () => '[]',
    // A test may set `chosenFiles` to answer the dialog differently.
    choose_audio_files: async () =>
      (window as unknown as { chosenFiles?: string }).chosenFiles ?? '["/home/tester/clip.wav","/home/tester/talk two.mp3"]',
    transcribe_local_file: async () => '{"text":"native words","language":"en"}',
    open_model_folder: async () => null,
    list_models: async () =>
      JSON.stringify({
        folder: '/home/tester/.cache/whisper',
        freeBytes: 1e10,
        models: [
          { name: 'base', label: 'Base', sizeBytes: 145262807, installed: true, present: true, multilingual: true, partialBytes: 0, downloading: false },
          { name: 'small', label: 'Small', sizeBytes: 483617219, installed: false, present: false, multilingual: true, partialBytes: 0, downloading: false },
          { name: 'medium', label: 'Medium', sizeBytes: 1528008539, installed: false, present: false, multilingual: true, partialBytes: mediumPart, downloading: false },
        ],
      }),
    download_model: async () => null,
    delete_model: async () => {
      const freedBytes = mediumPart;
      mediumPart = 0;
      return JSON.stringify({ freedBytes });
    },
    // As if the prompt had room for the first two entries.
    set_spelling_settings: async ({ vocabulary }) => {
      const entries = String(vocabulary).split('\n').filter((line) => line.trim() !== '');
      return JSON.stringify({ kept: Math.min(2, entries.length), dropped: entries.slice(2) });
    },
    start_native_recording: () =>
      new Promise((_, reject) => setTimeout(() => reject('Failed to start recorder: No such device (os error 19)'), 1000)),
  };
  (window as unknown as { __LUMARO_BRIDGE__: unknown }).__LUMARO_BRIDGE__ = {
    invoke(name: string, args: Record<string, unknown>) {
      calls.push([name, args]);
      const answer = answers[name];
      return answer ? answer(args) : Promise.reject(`Command ${name} not found`);
    },
  };
}

let server: Awaited<ReturnType<typeof serveDist>>;
let session: Session | undefined;

beforeAll(async () => {
  server = await serveDist(inject('pageDir'));
});
afterAll(() => server.close());
afterEach(async () => {
  await session?.close();
  session = undefined;
});

async function open(): Promise<Page> {
  session = await openSession();
  await session.context.addInitScript(installBridge);
  const { page } = session;
  await page.clock.install();
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  return page;
}

const calls = (page: Page) => page.evaluate(() => (window as unknown as { bridgeCalls: Array<[string, unknown]> }).bridgeCalls);

test('native mode: start-up questions, files opened by path through the native dialog, and the install notice', async () => {
  const page = await open();
  expect((await calls(page)).map(([name]) => name).sort()).toEqual([
    'check_tts_availability', 'dictation_status', 'get_model_folder_path', 'list_audio_devices', 'list_models',
    'set_dictation_settings', 'set_spelling_settings', 'take_opened_files',
  ]);

  // No file input in the app: the page never reads the file itself.
  expect(await page.getByTestId('audio-file-input').count()).toBe(0);
  await page.getByRole('button', { name: 'Open Audio', exact: true }).click();
  await page.getByText('Successfully transcribed: talk two.mp3').waitFor();
  const sent = (await calls(page)).filter(([name]) => name.startsWith('transcribe_'));
  expect(sent).toEqual([
    ['transcribe_local_file', { filePath: '/home/tester/clip.wav', modelName: 'base', language: 'en', task: 'transcribe' }],
    ['transcribe_local_file', { filePath: '/home/tester/talk two.mp3', modelName: 'base', language: 'en', task: 'transcribe' }],
  ]);
  const queue = page.getByRole('region', { name: 'File queue' }).getByTestId('file-queue-item');
  expect(await queue.allTextContents()).toEqual(['clip.wavdone', 'talk two.mp3done']);
  // Appended, as the append setting is on by default.
  expect(await page.locator('#transcription-textarea').inputValue()).toBe('native words\nnative words');

  await page.getByRole('button', { name: 'Read Aloud Options', exact: true }).click();
  await page.getByText('sudo apt install speech-dispatcher espeak').waitFor();
  expect(await page.getByRole('button', { name: 'Read Aloud Disabled', exact: true }).isDisabled()).toBe(true);
  expect(await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).count()).toBe(0);
  expect(await seriousViolations(page, { fakeClock: true })).toEqual([]);
});

test('native mode: the vocabulary and replacements are applied together, and what did not fit is named', async () => {
  const page = await open();
  await page.getByRole('textbox', { name: 'Vocabulary' }).fill('Lumaro Rorev\nKubernetes\nZeta\nEta');
  await page.getByRole('textbox', { name: 'Replacements' }).fill('lumaro rorev -> Lumaro Rorev');
  await page.getByRole('button', { name: 'Apply', exact: true }).click();
  await page.getByTestId('vocabulary-dropped').waitFor();
  expect(await page.getByTestId('vocabulary-dropped').textContent()).toBe(
    'Too long for the model’s prompt: the first words are used, these 2 are left out: Zeta, Eta');
  expect((await calls(page)).filter(([name]) => name === 'set_spelling_settings')).toEqual([
    ['set_spelling_settings', { vocabulary: '', replacements: '' }],
    ['set_spelling_settings', {
      vocabulary: 'Lumaro Rorev\nKubernetes\nZeta\nEta', replacements: '[["lumaro rorev","Lumaro Rorev"]]',
    }],
  ]);
  // A line that is no replacement is told, and nothing more is sent.
  await page.getByRole('textbox', { name: 'Replacements' }).fill('just words');
  await page.getByRole('button', { name: 'Apply', exact: true }).click();
  expect(await page.getByRole('alert').filter({ hasText: 'Line 1' }).textContent()).toBe(
    'Line 1 is not "words -> Replacement": just words');
  expect((await calls(page)).filter(([name]) => name === 'set_spelling_settings').length).toBe(2);
  expect(await seriousViolations(page, { fakeClock: true })).toEqual([]);
});

test('native mode: a model not on disk is downloaded after the question, then the file is transcribed', async () => {
  const page = await open();
  await page.getByRole('button', { name: /^Model: / }).click();
  await page.getByRole('menu', { name: 'Select Model' }).getByText('Small', { exact: true }).click();
  await page.evaluate(() => { (window as unknown as { chosenFiles: string }).chosenFiles = '["/home/tester/clip.wav"]'; });
  await page.getByRole('button', { name: 'Open Audio', exact: true }).click();
  const question = page.getByRole('dialog', { name: 'Download Model' });
  expect(await question.getByTestId('confirm-text').textContent()).toBe(
    'The small model (462 MB) is not on this computer. Download it now?',
  );
  expect((await calls(page)).map(([name]) => name)).not.toContain('download_model');
  await question.getByRole('button', { name: 'Download', exact: true }).click();
  await page.waitForFunction(() =>
    (window as unknown as { bridgeCalls: Array<[string, unknown]> }).bridgeCalls.some(([name]) => name === 'download_model'));
  await sendNative(page, 'download', {
    model: 'small', receivedBytes: 241808610, totalBytes: 483617219, bytesPerSecond: 4194304, state: 'running', message: '',
  });
  expect(await page.getByTestId('status-text').textContent()).toBe('Downloading the small model: 50% · 230 MB of 462 MB · 4.0 MB/s');
  expect((await calls(page)).map(([name]) => name)).not.toContain('transcribe_local_file');
  await sendNative(page, 'download', {
    model: 'small', receivedBytes: 483617219, totalBytes: 483617219, bytesPerSecond: 0, state: 'done', message: '',
  });
  await page.getByText('Successfully transcribed: clip.wav').waitFor();
  const sent = (await calls(page)).find(([name]) => name === 'transcribe_local_file')?.[1];
  expect(sent).toMatchObject({ filePath: '/home/tester/clip.wav', modelName: 'small' });
});

test('native mode: a file waiting on its model says so, and a failed download marks it failed with the reason', async () => {
  const page = await open();
  const OFFLINE = "The download of \"small\" failed: Can't reach the model server. Check the connection.";
  await page.getByRole('button', { name: /^Model: / }).click();
  await page.getByRole('menu', { name: 'Select Model' }).getByText('Small', { exact: true }).click();
  await page.evaluate(() => { (window as unknown as { chosenFiles: string }).chosenFiles = '["/home/tester/clip.wav"]'; });
  await page.getByRole('button', { name: 'Open Audio', exact: true }).click();
  await page.getByRole('dialog', { name: 'Download Model' }).getByRole('button', { name: 'Download', exact: true }).click();
  const chip = page.getByRole('region', { name: 'File queue' }).getByTestId('file-queue-item');
  await page.waitForFunction(() =>
    (window as unknown as { bridgeCalls: Array<[string, unknown]> }).bridgeCalls.some(([name]) => name === 'download_model'));
  expect(await chip.getAttribute('data-status')).toBe('downloading');
  expect(await chip.textContent()).toContain('downloading model');
  expect(await chip.textContent()).not.toContain('transcribing');
  await sendNative(page, 'download', {
    model: 'small', receivedBytes: 0, totalBytes: 483617219, bytesPerSecond: 0, state: 'failed', message: OFFLINE,
  });
  await page.getByRole('dialog', { name: 'Download Failed' }).waitFor();
  expect(await chip.getAttribute('data-status')).toBe('failed');
  expect(await chip.textContent()).toContain('failed');
  expect(await chip.getAttribute('title')).toContain(OFFLINE);
  expect((await calls(page)).map(([name]) => name)).not.toContain('transcribe_local_file');
  await page.keyboard.press('Escape');

  // The reason reaches the keyboard and a screen reader, not only the mouse.
  const why = page.getByRole('button', { name: `clip.wav failed: ${OFFLINE}`, exact: true });
  await why.focus();
  expect(await why.evaluate((el) => el === document.activeElement)).toBe(true);
  await page.keyboard.press('Enter');
  const shown = page.getByRole('dialog', { name: 'File Failed' });
  expect(await shown.getByTestId('message-text').textContent()).toBe(`clip.wav: ${OFFLINE}`);
  await page.keyboard.press('Escape');
  expect(await seriousViolations(page, { fakeClock: true })).toEqual([]);

  // A new file joins the list; the failed one stays until it is dismissed.
  await page.getByRole('button', { name: /^Model: / }).click();
  await page.getByRole('menu', { name: 'Select Model' }).getByText('Base', { exact: true }).click();
  await page.evaluate(() => { (window as unknown as { chosenFiles: string }).chosenFiles = '["/home/tester/talk.wav"]'; });
  await page.getByRole('button', { name: 'Open Audio', exact: true }).click();
  await page.getByText('Successfully transcribed: talk.wav').waitFor();
  expect(await chip.evaluateAll((chips) => chips.map((c) => `${c.textContent}:${c.getAttribute('data-status')}`)))
    .toEqual(['clip.wavfailed:failed', 'talk.wavdone:done']);
  await page.getByRole('button', { name: 'Dismiss clip.wav', exact: true }).click();
  expect(await chip.evaluateAll((chips) => chips.map((c) => c.textContent))).toEqual(['talk.wavdone']);
});

test('native mode: a failure lands above the models manager, which stays open after it is closed', async () => {
  const page = await open();
  await page.getByRole('button', { name: /^Input Device / }).click();
  await page.getByRole('menuitemradio', { name: 'Test Mic' }).click();
  await page.getByTestId('floating-record').click();
  expect((await calls(page)).find(([name]) => name === 'start_native_recording')?.[1]).toEqual({ deviceIndex: '4' });
  await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
  expect(await page.getByTestId('model-folder-path').textContent()).toBe('/home/tester/.cache/whisper');
  await page.clock.runFor(1000);
  const message = page.getByRole('dialog', { name: 'Microphone Error' });
  await message.waitFor();
  expect(await page.getByTestId('message-text').evaluate((el) => (el as HTMLElement).innerText)).toBe(
    'Could not access native microphone. \n\nDetails: Failed to start recorder: No such device (os error 19)\n\n' +
      'Make sure the input device is connected and PyAudio is working in the environment.',
  );
  // The message dialog is the one on top where both overlap, and it has the keyboard.
  const holder = () => page.evaluate(() => document.activeElement?.closest('[role=dialog]')?.getAttribute('aria-label'));
  expect(await holder()).toBe('Microphone Error');
  expect(await seriousViolations(page, { fakeClock: true })).toEqual([]);
  const topmost = await page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('[role=dialog]')?.getAttribute('aria-label'));
  expect(topmost).toBe('Microphone Error');
  await message.getByRole('button', { name: 'Close', exact: true }).click();
  // The refused start gives Record back.
  expect(await page.getByTestId('floating-record').textContent()).toBe('Record');
  expect((await calls(page)).filter(([name]) => name === 'start_native_recording').length).toBe(1);
  expect(await page.getByRole('dialog', { name: 'Whisper Models Manager' }).isVisible()).toBe(true);
  expect(await holder()).toBe('Whisper Models Manager');
  await page.keyboard.press('Escape');
  expect(await page.getByRole('dialog').count()).toBe(0);
  expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Manage Offline Models Folder');
});

test('native mode: the open manager lists the folder every 3 s until closed, and a paused download can be discarded', async () => {
  const page = await open();
  const listings = async () => (await calls(page)).filter(([name]) => name === 'list_models').length;
  await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
  await page.getByTestId('model-status-medium').waitFor();
  const opened = await listings();
  await page.clock.runFor(3000);
  await page.waitForFunction(
    (n) => (window as unknown as { bridgeCalls: Array<[string, unknown]> }).bridgeCalls.filter(([name]) => name === 'list_models').length > n,
    opened,
  );
  expect(await listings()).toBe(opened + 1);

  expect(await page.getByTestId('model-status-medium').textContent()).toBe('Paused at 100 MB');
  await page.getByRole('button', { name: 'Discard the partial download of medium', exact: true }).click();
  const question = page.getByRole('dialog', { name: 'Discard Download' });
  expect(await question.getByTestId('confirm-text').textContent()).toBe(
    'Discard the partial download of medium (100 MB in /home/tester/.cache/whisper)? A later download starts again from the beginning.',
  );
  await question.getByRole('button', { name: 'Discard', exact: true }).click();
  await page.getByTestId('toast').filter({ hasText: 'Discarded the partial download of medium (100 MB freed)' }).waitFor();
  expect((await calls(page)).filter(([name]) => name === 'delete_model')).toEqual([['delete_model', { modelName: 'medium' }]]);
  await page.getByTestId('model-status-medium').filter({ hasText: 'Not downloaded' }).waitFor();
  expect(await page.getByRole('button', { name: 'Discard the partial download of medium', exact: true }).count()).toBe(0);

  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: 'Whisper Models Manager' }).waitFor({ state: 'detached' });
  const closed = await listings();
  await page.clock.runFor(9000);
  expect(await listings()).toBe(closed);
});
