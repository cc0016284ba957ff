import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, test } from 'vitest';
import { SCREENSHOT_DIR, openSession, sendLevels, sendNative, serveDist, type Session } from './harness';

const READY = 'Ready. Select an audio file or click "Start Recording" to transcribe speech.';
// A few bytes are enough: in simulation mode nothing decodes them.
const WAV = Buffer.from('RIFF\x24\x00\x00\x00WAVEfmt ', 'latin1');

let server: Awaited<ReturnType<typeof serveDist>>;
let session: Session | undefined;

beforeAll(async () => {
  server = await serveDist(inject('pageDir'));
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
});
afterAll(() => server.close());
afterEach(async () => {
  await session?.close();
  session = undefined;
});

/** Opens the page in a fresh profile, with a controllable clock unless told otherwise. */
async function open(options: { width?: number; dark?: boolean; clock?: boolean } = {}): Promise<Page> {
  session = await openSession(options);
  const { page } = session;
  if (options.clock !== false) await page.clock.install();
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  return page;
}

const editor = (page: Page) => page.locator('#transcription-textarea');
const status = (page: Page) => page.getByTestId('status-text').textContent();
const toast = (page: Page) => page.getByTestId('toast');
const storage = (page: Page) => page.evaluate(() => ({ ...localStorage }));
const isDark = (page: Page) => page.evaluate(() => document.documentElement.classList.contains('dark'));

describe('start-up', () => {
  test('with no stored values: defaults shown and the keys written', async () => {
    const page = await open();
    expect(await storage(page)).toEqual({
      talvik_transcript: READY,
      talvik_dark_theme: 'false',
      talvik_deleted_history: '[]',
      lumaro_voice_serve_other_apps: 'false',
      lumaro_voice_tts_gender: 'female',
      lumaro_voice_tts_rate: '1',
      lumaro_voice_timed_log: '[]',
      lumaro_voice_timed_history: '{}',
      lumaro_voice_export_format: 'srt',
      lumaro_voice_word_timings: 'false',
      lumaro_voice_faster_less_exact: 'false',
      lumaro_voice_loop_guard: 'true',
      lumaro_voice_skip_silence: 'false',
      lumaro_voice_show_timestamps: 'false',
      lumaro_voice_dictation_press_enter: 'false',
      lumaro_voice_dictation_type_at_stop: 'false',
      lumaro_voice_vocabulary: '',
      lumaro_voice_replacements: '',
      lumaro_voice_dictation_paste: 'false',
    });
    expect(await editor(page).inputValue()).toBe(READY);
    expect(await page.getByRole('button', { name: /^Model: / }).textContent()).toBe('BASE');
    expect(await page.getByRole('button', { name: /^Language: / }).textContent()).toBe('English');
    expect(await page.getByRole('button', { name: /^Task: / }).textContent()).toBe('Transcribe');
    // Each selector is named by its visible label and the value it shows.
    for (const name of ['Model: BASE', 'Language: English', 'Task: Transcribe', 'Input Device Default Input Device']) {
      expect(await page.getByRole('button', { name, exact: true }).count()).toBe(1);
    }
    expect(await page.getByText('Font Size (15px)').count()).toBe(1);
    expect(await page.title()).toBe('Lumaro Rorev');
    // The interface stack, not the toolkit's changing default.
    expect(await editor(page).evaluate((el) => getComputedStyle(el).fontFamily)).toMatch(/^ui-sans-serif, system-ui, sans-serif,/);
    await page.getByRole('button', { name: /^Input Device / }).click();
    const rows = await page.getByRole('menu', { name: 'Input devices' }).getByRole('menuitemradio').allTextContents();
    expect(rows).toEqual(['Default Input Device', 'Default System Microphone', 'USB Audio Device - Mic Input', 'Built-in Audio Analog Stereo']);
  });

  test('a system that prefers dark opens dark and stores it', async () => {
    const page = await open({ dark: true });
    expect(await isDark(page)).toBe(true);
    expect((await storage(page)).talvik_dark_theme).toBe('true');
  });
});

test('malformed stored values fall back without breaking the page', async () => {
  const page = await open();
  await page.evaluate(() => {
    localStorage.setItem('talvik_deleted_history', '{"not":"a list"}');
    localStorage.setItem('lumaro_voice_tts_rate', 'fast');
    localStorage.setItem('talvik_dark_theme', 'TRUE');
    localStorage.setItem('talvik_transcript', '');
  });
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  await page.getByText('No deleted records yet.').waitFor();
  expect(await isDark(page)).toBe(false);
  expect(await editor(page).inputValue()).toBe(READY);
  await page.getByRole('button', { name: 'Read Aloud Options', exact: true }).click();
  expect(await page.getByTestId('rate-label').textContent()).toBe('1.0X');
  expect(await storage(page)).toMatchObject({
    talvik_deleted_history: '[]', lumaro_voice_tts_rate: '1', talvik_dark_theme: 'false', talvik_transcript: READY,
  });
});

test('the theme toggle is stored and survives a reload; the system preference no longer decides', async () => {
  const page = await open();
  expect(await isDark(page)).toBe(false);
  await page.getByRole('button', { name: 'Toggle theme', exact: true }).click();
  expect(await isDark(page)).toBe(true);
  expect((await storage(page)).talvik_dark_theme).toBe('true');
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await isDark(page)).toBe(true);
  await page.getByRole('button', { name: 'Toggle theme', exact: true }).click();
  expect(await isDark(page)).toBe(false);
  expect((await storage(page)).talvik_dark_theme).toBe('false');
});

test('the Timestamps switch is stored and survives a reload', async () => {
  const page = await open();
  const toggle = page.getByRole('switch', { name: 'Timestamps' });
  expect(await toggle.getAttribute('aria-checked')).toBe('false');
  await toggle.click();
  expect((await storage(page)).lumaro_voice_show_timestamps).toBe('true');
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await toggle.getAttribute('aria-checked')).toBe('true');
  await toggle.click();
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await toggle.getAttribute('aria-checked')).toBe('false');
});

test('screenshots of both themes', async () => {
  const page = await open();
  await editor(page).fill('[Web Simulation Mode]\nThis is a simulated transcription of the meeting notes.');
  await page.getByRole('button', { name: 'Clear Text', exact: true }).click();
  await editor(page).fill('Good morning everyone. Today we review the release plan and the open issues.');
  await page.clock.runFor(3000);
  await page.mouse.move(600, 500);
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'light.png') });
  await page.getByRole('button', { name: 'Toggle theme', exact: true }).click();
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'dark.png') });
  await page.getByRole('button', { name: 'Read Aloud Options', exact: true }).click();
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'dark-read-aloud.png') });
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'dark-models-manager.png') });
});

test('a file transcription through the file chooser', async () => {
  const page = await open();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  expect(chooser.isMultiple()).toBe(false);
  await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.getByText("Transcribing file using Whisper 'base' model... This may take a moment.").waitFor();
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Processing...');
  expect(await page.getByTestId('toolbar-record').isDisabled()).toBe(true);
  expect(await page.getByTestId('floating-record').isDisabled()).toBe(false);
  await page.clock.runFor(2000);
  await page.getByText('Successfully transcribed: meeting.wav').waitFor();
  const text = await editor(page).inputValue();
  expect(text.startsWith('[Web Simulation Mode]\nThis is a simulated transcription.')).toBe(true);
  expect((await storage(page)).talvik_transcript).toBe(text);
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Record');
  const caret = await editor(page).evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd, el.value.length]);
  expect(caret).toEqual([text.length, text.length, text.length]);
});

test('a running transcription shows its progress and provisional text until the reply replaces it', async () => {
  const page = await open();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  const bar = page.getByRole('progressbar', { name: 'Transcription progress' });
  await bar.waitFor();
  const seen: string[] = [];
  const percents: number[] = [];
  for (let step = 0; step < 3; step++) {
    await page.clock.runFor(500);
    const text = await page.getByTestId('provisional-text').textContent();
    seen.push(text ?? '');
    percents.push(Number(await bar.getAttribute('aria-valuenow')));
  }
  // One more segment each step, in the provisional style.
  expect(seen[0]).toBe('[Web Simulation Mode]');
  expect(seen[1].startsWith(seen[0]) && seen[2].startsWith(seen[1]) && seen[2].length > seen[1].length).toBe(true);
  // Segments end at 1.8, 4.6 and 9.24 s of the simulated 9.24 s.
  expect(percents).toEqual([19, 49, 100]);
  expect(await page.getByTestId('provisional-text').getAttribute('data-provisional')).toBe('running');
  expect(await page.getByTestId('job-time-left').textContent()).toMatch(/^(\d+ s left)?$/);
  expect(await editor(page).inputValue()).toBe(READY);
  await page.clock.runFor(500);
  await page.getByText('Successfully transcribed: meeting.wav').waitFor();
  expect(await bar.count()).toBe(0);
  expect(await page.getByTestId('provisional-text').count()).toBe(0);
  expect((await editor(page).inputValue()).startsWith('[Web Simulation Mode]\nThis is a simulated transcription.')).toBe(true);
});

test.each([
  { how: 'the Cancel button', cancel: (page: Page) => page.getByRole('button', { name: 'Cancel', exact: true }).click() },
  { how: 'Escape', cancel: (page: Page) => page.keyboard.press('Escape') },
])('cancelling with $how keeps the partial text, marked, and is no error', async ({ cancel }) => {
  const page = await open();
  // Time moves only when the test says: on a busy machine a flowing clock lets the next segment in before the cancel.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.clock.runFor(700);
  await page.getByTestId('provisional-text').waitFor();
  await cancel(page);
  await page.getByTestId('job-cancelled').waitFor();
  expect(await status(page)).toBe('Transcription cancelled; the partial text is kept above the editor.');
  // Where the words say it is.
  const partialBox = (await page.getByTestId('provisional-text').boundingBox())!;
  expect(partialBox.y + partialBox.height).toBeLessThanOrEqual((await editor(page).boundingBox())!.y);
  expect(await page.getByRole('dialog').count()).toBe(0);
  expect(await page.getByTestId('provisional-text').getAttribute('data-provisional')).toBe('cancelled');
  expect(await page.getByTestId('provisional-text').textContent()).toBe('[Web Simulation Mode]');
  expect(await editor(page).inputValue()).toBe(READY);
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Record');
  // The next transcription runs as usual and takes the partial text's place.
  const [again] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await again.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.clock.runFor(2000);
  await page.getByText('Successfully transcribed: meeting.wav').waitFor();
  expect(await page.getByTestId('job-cancelled').count()).toBe(0);
});

test('Escape while typing in the log asks before cancelling, and No lets the job run on', async () => {
  const page = await open();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.clock.runFor(700);
  await page.getByTestId('provisional-text').waitFor();
  await editor(page).focus();
  await page.keyboard.type('abc');
  await page.keyboard.press('Escape');
  const question = page.getByRole('dialog', { name: 'Stop the transcription?' });
  await question.waitFor();
  expect(await page.getByTestId('job-cancelled').count()).toBe(0);
  // Escape in the question is its No: the job goes on and finishes.
  await page.keyboard.press('Escape');
  await question.waitFor({ state: 'detached' });
  await page.clock.runFor(2000);
  await page.getByText('Successfully transcribed: meeting.wav').waitFor();
  expect(await page.getByTestId('job-cancelled').count()).toBe(0);

  const [again] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await again.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.clock.runFor(700);
  await page.getByTestId('provisional-text').waitFor();
  await editor(page).focus();
  await page.keyboard.press('Escape');
  await question.getByRole('button', { name: 'Stop transcription', exact: true }).click();
  await page.getByTestId('job-cancelled').waitFor();
});

test('the provisional text keeps its newest words in view as they arrive', async () => {
  const page = await open();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.clock.runFor(700);
  const partial = page.getByTestId('provisional-text');
  await partial.waitFor();
  // Many more segments of the running job than the box has lines for.
  for (let i = 1; i <= 20; i++) {
    await sendNative(page, 'segment', { job: 'sim-1', start: i, end: i + 1, text: `\nwords number ${i}` });
  }
  await page.getByText('words number 20').waitFor();
  const box = await partial.evaluate((el) => ({ top: el.scrollTop, height: el.scrollHeight, shown: el.clientHeight }));
  expect(box.height).toBeGreaterThan(box.shown);
  expect(box.top + box.shown).toBeGreaterThanOrEqual(box.height - 1);
});

test('the last line of a full log can be read clear of the floating buttons', async () => {
  const page = await open();
  const lines = Array.from({ length: 80 }, (_, i) => `line ${i + 1}`);
  await editor(page).fill(lines.join('\n'));
  await editor(page).evaluate((el) => { el.scrollTop = 0; });
  // Typing at the end scrolls only as far as the caret needs.
  await editor(page).press('Control+End');
  await page.keyboard.type('\nlast words');
  const lastLineBottom = await editor(page).evaluate((el: HTMLTextAreaElement) => {
    const style = getComputedStyle(el);
    const count = el.value.split('\n').length;
    return el.getBoundingClientRect().top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop)
      + count * parseFloat(style.lineHeight) - el.scrollTop;
  });
  const bar = (await page.getByTestId('floating-record').locator('..').boundingBox())!;
  expect(lastLineBottom).toBeLessThanOrEqual(bar.y);
});

test('auto-copy puts the new text alone on the clipboard', async () => {
  const page = await open();
  await session!.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
  await editor(page).fill('earlier text');
  await page.getByRole('switch', { name: 'Auto-copy clipboard' }).click();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
  await chooser.setFiles({ name: 'note.ogg', mimeType: 'audio/ogg', buffer: WAV });
  await page.getByText("Transcribing file using Whisper 'base' model... This may take a moment.").waitFor();
  await page.clock.runFor(2000);
  await page.getByText('Auto-copied to clipboard!').waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  expect(copied.startsWith('[Web Simulation Mode]')).toBe(true);
  expect(await editor(page).inputValue()).toBe(`earlier text\n${copied}`);
});

test('a record and stop cycle with the clock', async () => {
  const page = await open();
  // Time moves only when the test says, so that the recorder cannot answer before the button is read.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.getByTestId('toolbar-record').click();
  expect(await status(page)).toBe('Initializing native audio device (Index: default)...');
  // The simulated recorder answers after 2 s of the page's clock.
  for (const id of ['toolbar-record', 'floating-record']) {
    expect(await page.getByTestId(id).textContent()).toBe('Starting…');
    expect(await page.getByTestId(id).isDisabled()).toBe(true);
  }
  await page.clock.runFor(2000);
  await page.getByText('Recording audio from microphone (Native System Capture)...').waitFor();
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Stop 00:00');
  await page.clock.runFor(75_000);
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Stop 01:15');
  expect(await page.getByTestId('floating-record').textContent()).toBe('Stop 01:15');
  await page.getByTestId('floating-record').click();
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Processing...');
  expect(await page.getByTestId('floating-record').textContent()).toBe('Record');
  await page.clock.runFor(2000);
  await page.getByText('Native voice transcription complete.').waitFor();
  expect((await editor(page).inputValue()).startsWith('[Web Simulation Mode]')).toBe(true);
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Record');
});

test('clear, duplicate and restore through the deleted history', async () => {
  const page = await open();
  const history = page.getByTestId('history-list').getByRole('button');
  await editor(page).fill('first note');
  await page.getByRole('button', { name: 'Delete/Clear Transcript', exact: true }).click();
  expect(await toast(page).textContent()).toBe('Text deleted & saved to history.');
  expect(await editor(page).inputValue()).toBe('');
  await editor(page).fill('  first note\n');
  await page.getByRole('button', { name: 'Clear Text', exact: true }).click();
  expect(await toast(page).textContent()).toBe('Text cleared (replica already in history).');
  expect(await history.count()).toBe(1);
  await editor(page).fill('second note');
  await history.first().click();
  expect(await editor(page).inputValue()).toBe('second note\nfirst note');
  expect(await toast(page).textContent()).toBe('Record restored!');
  expect(JSON.parse((await storage(page)).talvik_deleted_history).map((e: { text: string }) => e.text)).toEqual(['first note']);
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await history.count()).toBe(1);
  await page.getByRole('button', { name: 'Clear All', exact: true }).click();
  await page.getByText('No deleted records yet.').waitFor();
  expect((await storage(page)).talvik_deleted_history).toBe('[]');
});

test('a toast lasts 3000 ms from the latest one', async () => {
  const page = await open();
  await page.getByRole('button', { name: 'Set current model as default', exact: true }).click();
  expect(await toast(page).textContent()).toBe("Model 'base' set as default.");
  await page.clock.runFor(1000);
  await page.getByRole('button', { name: 'Copy to Clipboard', exact: true }).click();
  expect(await toast(page).textContent()).toBe('Nothing to copy!');
  await page.clock.runFor(2500);
  expect(await toast(page).textContent()).toBe('Nothing to copy!');
  await page.clock.runFor(600);
  expect(await toast(page).count()).toBe(0);
});

describe('models manager', () => {
  const MB = 1024 * 1024;
  const OFFLINE = "The download of \"medium\" failed: Can't reach the model server. Check the connection, or download medium.pt from https://openaipublic.azureedge.net/main/whisper/models/345ae4da62f9b3d59415adc60127b97c714f32e89e936602e85993674d08dcb1/medium.pt into /home/someone/.cache/whisper";
  const row = (page: Page, name: string) => page.getByTestId(`model-row-${name}`);

  test('lists the models with their sizes, state and the free space, and shows downloads per model', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
    await page.getByTestId('model-list').waitFor();
    expect(await page.getByTestId('model-free-space').textContent()).toBe('Free space: 20.0 GB');
    expect(await row(page, 'base').textContent()).toContain('base · 139 MB');
    expect(await page.getByTestId('model-status-base').textContent()).toBe('On this computer');
    expect(await page.getByTestId('model-status-small').textContent()).toBe('Paused at 120 MB');
    expect(await page.getByTestId('model-status-turbo').textContent()).toBe('Not downloaded');
    expect(await row(page, 'turbo').textContent()).toContain('size unknown');
    // One size unit everywhere: the list and the cards agree.
    expect(await row(page, 'tiny').textContent()).toContain('tiny · 73 MB');
    const cards = page.getByRole('region', { name: 'Model Sizes & Specs' });
    expect(await cards.getByText('Size: 73 MB | Speed: Fast', { exact: true }).count()).toBe(1);
    expect(await cards.getByText('Size: 139 MB | Good balance', { exact: true }).count()).toBe(1);

    await page.getByRole('button', { name: 'Download base.en', exact: true }).click();
    // Started, no byte yet: said in words, with no bar stuck at 0 %.
    expect(await page.getByTestId('model-progress-base.en').textContent()).toBe('Waiting for the server…');
    expect(await page.getByRole('progressbar', { name: 'Download of base.en' }).count()).toBe(0);
    await sendNative(page, 'download', {
      model: 'base.en', receivedBytes: 70 * MB, totalBytes: 145261783, bytesPerSecond: 3 * MB, state: 'running', message: '',
    });
    expect(await page.getByTestId('model-progress-base.en').textContent()).toBe('50% · 70 MB of 139 MB · 3.0 MB/s');
    expect(await page.getByRole('progressbar', { name: 'Download of base.en' }).getAttribute('aria-valuenow')).toBe('50');
    await page.getByRole('button', { name: 'Cancel the download of base.en', exact: true }).waitFor();

    await sendNative(page, 'download', {
      model: 'medium', receivedBytes: 0, totalBytes: 1528008539, bytesPerSecond: 0, state: 'failed', message: OFFLINE,
    });
    const message = page.getByTestId('model-message-medium');
    expect(await message.textContent()).toBe(OFFLINE);
    // The long address wraps inside the dialog and can be selected.
    const fits = await page.evaluate(() => {
      const text = document.querySelector('[data-testid="model-message-medium"]')!;
      const dialog = text.closest('[role=dialog]')!;
      return text.getBoundingClientRect().right <= dialog.getBoundingClientRect().right && text.scrollWidth <= text.clientWidth;
    });
    expect(fits).toBe(true);
    expect(await message.evaluate((el) => getComputedStyle(el).userSelect)).toBe('text');
    await page.screenshot({ path: join(SCREENSHOT_DIR, 'light-models-downloads.png') });
  });

  test('delete asks first; Cancel keeps the model', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
    await page.getByRole('button', { name: 'Delete base', exact: true }).click();
    const question = page.getByRole('dialog', { name: 'Delete Model' });
    expect(await question.getByTestId('confirm-text').textContent()).toBe(
      'Delete the base model (139 MB) from ~/.cache/whisper? Using it again means downloading it again.',
    );
    await question.getByRole('button', { name: 'Cancel', exact: true }).click();
    expect(await page.getByRole('dialog', { name: 'Delete Model' }).count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'Whisper Models Manager' }).isVisible()).toBe(true);
    expect(await page.getByTestId('model-status-base').textContent()).toBe('On this computer');
  });

  test('a checkpoint of the user\'s own is listed, chosen, used without a question and kept as the default', async () => {
    const page = await open();
    const modelButton = page.getByRole('button', { name: /^Model: / });
    await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
    await page.getByTestId('model-list').waitFor();
    expect(await row(page, 'my-own').textContent()).toContain('my-own · 145 MB');
    expect(await page.getByTestId('model-status-my-own').textContent()).toBe('Your own file');
    // Neither a download nor a delete: the native side knows neither for it.
    expect(await row(page, 'my-own').getByRole('button').count()).toBe(0);
    await page.getByRole('button', { name: 'Done', exact: true }).click();

    await modelButton.click();
    const items = await page.getByRole('menu', { name: 'Select Model' }).getByRole('menuitemradio').allTextContents();
    expect(items.at(-1)).toBe('my-own (your own)');
    await page.getByRole('menuitemradio', { name: 'my-own (your own)' }).click();
    expect(await modelButton.textContent()).toBe('MY-OWN');
    await page.getByRole('button', { name: 'Set current model as default', exact: true }).click();
    expect((await storage(page)).lumaro_voice_default_model).toBe('my-own');

    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio', exact: true }).click()]);
    await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
    await page.getByText("Transcribing file using Whisper 'my-own' model... This may take a moment.").waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.clock.runFor(2000);
    await page.getByText('Successfully transcribed: meeting.wav').waitFor();

    await page.reload();
    await page.getByText('Audio device scan complete.').waitFor();
    await page.getByRole('button', { name: 'Model: MY-OWN', exact: true }).waitFor();
    expect(await page.getByRole('button', { name: 'Set current model as default', exact: true }).getAttribute('aria-pressed')).toBe('true');

    // A stored name the folder no longer holds falls back as any unknown value does.
    await page.evaluate(() => localStorage.setItem('lumaro_voice_default_model', 'gone-now'));
    await page.reload();
    await page.getByText('Audio device scan complete.').waitFor();
    await modelButton.click();
    await page.getByRole('menuitemradio', { name: 'my-own (your own)' }).waitFor();
    expect(await modelButton.textContent()).toBe('BASE');
  });

  test('a recording with a model not on disk asks first', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
    await page.getByTestId('model-list').waitFor();
    await page.getByRole('button', { name: 'Done', exact: true }).click();
    await page.getByRole('button', { name: /^Model: / }).click();
    await page.getByRole('menu', { name: 'Select Model' }).getByText('Small English').click();
    await page.getByTestId('toolbar-record').click();
    const question = page.getByRole('dialog', { name: 'Download Model' });
    expect(await question.getByTestId('confirm-text').textContent()).toBe(
      'The small.en model (462 MB) is not on this computer. Download it now?',
    );
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await status(page)).toBe('The small.en model is not on this computer; nothing was transcribed.');
  });
});

test('only one popover at a time', async () => {
  const page = await open();
  const menu = (name: string) => page.getByRole('menu', { name });
  await page.getByRole('button', { name: /^Model: / }).click();
  expect(await menu('Select Model').isVisible()).toBe(true);
  await page.getByRole('button', { name: /^Language: / }).click();
  expect(await menu('Select Model').count()).toBe(0);
  expect(await menu('Language').isVisible()).toBe(true);
  await page.getByRole('button', { name: /^Language: / }).click();
  expect(await menu('Language').count()).toBe(0);
  await page.getByRole('button', { name: 'Read Aloud Options', exact: true }).click();
  await page.getByRole('button', { name: /^Task: / }).click();
  expect(await menu('TTS Configuration').count()).toBe(0);
  await menu('Task').getByText('Translate to EN').click();
  expect(await page.getByRole('button', { name: /^Task: / }).textContent()).toBe('Translate');
  await page.getByRole('button', { name: /^Model: / }).click();
  await menu('Select Model').getByText('Base English').click();
  expect(await page.getByRole('button', { name: /^Model: / }).textContent()).toBe('BASE.EN');
  expect(await page.getByRole('button', { name: 'Set current model as default', exact: true }).getAttribute('aria-pressed')).toBe('false');
});

test('reading aloud follows the caret and stops when the text changes', async () => {
  const page = await open();
  await editor(page).fill('hello there');
  await page.getByRole('button', { name: 'Read Aloud Options', exact: true }).click();
  await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).click();
  // The caret stands at the end after typing: the whole text is read.
  expect(await toast(page).textContent()).toBe('Reading full text...');
  await page.clock.runFor(2000);
  await sendNative(page, 'speech-ended', { ok: true, message: '' });
  expect(await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).count()).toBe(1);
  await editor(page).evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(0, 5));
  await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).click();
  expect(await toast(page).textContent()).toBe('Reading selected text...');
  expect(await page.getByRole('button', { name: 'Stop Speaking', exact: true }).count()).toBe(1);
  await page.clock.runFor(2000);
  await editor(page).press('End');
  await editor(page).press('!');
  expect(await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).count()).toBe(1);
  await page.getByLabel('Reading Speed').fill('2');
  expect(await page.getByTestId('rate-label').textContent()).toBe('2.0X');
  await page.getByRole('button', { name: 'Male', exact: true }).click();
  expect(await storage(page)).toMatchObject({ lumaro_voice_tts_rate: '2', lumaro_voice_tts_gender: 'male' });
});

test('a synthesizer that fails after starting is reported and the button returns', async () => {
  const page = await open();
  await editor(page).fill('hello there');
  await page.getByRole('button', { name: 'Read Aloud Options', exact: true }).click();
  await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).click();
  await page.clock.runFor(2000);
  expect(await page.getByRole('button', { name: 'Stop Speaking', exact: true }).count()).toBe(1);
  await sendNative(page, 'speech-ended', { ok: false, message: 'espeak-ng: cannot open audio device' });
  expect(await page.getByRole('button', { name: 'Read Text Aloud', exact: true }).count()).toBe(1);
  expect(await page.getByRole('alert').filter({ hasText: 'Speech error: espeak-ng: cannot open audio device' }).count()).toBe(1);
  expect(await toast(page).textContent()).toBe('Speech failed');
});

test('the level meter, the no-sound hint, and a recorder that ends by itself', async () => {
  const page = await open();
  const meter = page.getByRole('meter', { name: 'Input level' });
  const hint = page.getByTestId('no-sound-hint');
  const HINT = 'No sound from USB Audio Device - Mic Input: check the input device';
  // Time moves only when the test says, so that the 3 s are counted exactly.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.getByRole('button', { name: /^Input Device / }).click();
  await page.getByRole('menuitemradio', { name: 'USB Audio Device - Mic Input' }).click();
  await page.getByTestId('toolbar-record').click();
  await page.clock.runFor(2000);
  await page.getByText('Recording audio from microphone (Native System Capture)...').waitFor();
  expect(await meter.count()).toBe(0);
  await sendNative(page, 'input-level', { rmsDb: -18.4, peakDb: -6 });
  expect(await meter.getAttribute('aria-valuenow')).toBe('-18');
  expect(await meter.getAttribute('aria-valuemin')).toBe('-60');
  expect(await meter.getAttribute('aria-valuemax')).toBe('0');
  await sendLevels(page, -90, 2900);
  expect(await hint.count()).toBe(0);
  await sendLevels(page, -90, 100);
  expect(await page.getByRole('status').filter({ hasText: HINT }).count()).toBe(1);
  expect(await meter.getAttribute('aria-valuenow')).toBe('-60');
  await sendNative(page, 'input-level', { rmsDb: -30, peakDb: -12 });
  expect(await hint.count()).toBe(0);
  await sendLevels(page, -120, 3000);
  expect(await hint.textContent()).toBe(HINT);
  await page.clock.runFor(1000);
  const clock = await page.getByTestId('toolbar-record').textContent();
  await sendNative(page, 'recording-ended', { reason: 'input device unplugged' });
  const dialog = page.getByRole('dialog', { name: 'Recording Stopped' });
  expect(await dialog.getByText('Recording stopped: input device unplugged').count()).toBe(1);
  expect(clock).toBe('Stop 00:07');
  expect(await page.getByTestId('toolbar-record').textContent()).toBe('Processing...');
  expect(await page.getByTestId('floating-record').textContent()).toBe('Record');
  expect(await hint.count()).toBe(0);
  expect(await meter.count()).toBe(0);
  await page.keyboard.press('Escape');
  await page.clock.runFor(2000);
  await page.getByText('Native voice transcription complete.').waitFor();
  expect((await editor(page).inputValue()).startsWith('[Web Simulation Mode]')).toBe(true);
});

test('character count in UTF-16 units and the font size limits', async () => {
  const page = await open();
  await editor(page).fill('a\u{1F600}');
  expect(await page.getByTestId('char-count').textContent()).toBe('Characters: 3');
  for (let i = 0; i < 12; i++) await page.getByRole('button', { name: 'Larger font', exact: true }).click();
  expect(await page.getByText('Font Size (24px)').count()).toBe(1);
  expect(await editor(page).evaluate((el) => getComputedStyle(el).fontSize)).toBe('24px');
});

describe('dialogs', () => {
  test('System Guide and Credits, with the website opened in a new window', async () => {
    const page = await open();
    await page.evaluate(() => {
      (window as unknown as { opened: unknown[] }).opened = [];
      window.open = (...args: unknown[]) => {
        (window as unknown as { opened: unknown[] }).opened.push(args);
        return null;
      };
    });
    await page.getByRole('button', { name: 'System Guide', exact: true }).click();
    expect(await page.getByRole('dialog').getByRole('heading').textContent()).toBe('\u{1F4D6} Lumaro Rorev System Guide');
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await page.getByRole('button', { name: 'Credits', exact: true }).click();
    expect(await page.getByRole('dialog').getByRole('heading').textContent()).toBe('\u{1F468}\u200D\u{1F4BB} Developer & Credits');
    await page.getByRole('dialog').getByRole('link').click();
    const opened = await page.evaluate(() => (window as unknown as { opened: string[][] }).opened);
    expect(opened).toHaveLength(1);
    expect(opened[0].slice(1)).toEqual(['_blank', 'noopener,noreferrer']);
    expect(opened[0][0]).toMatch(/^https?:\/\//);
  });

  test('Support dialog: the QR code loads and Copy UPI ID reports at once', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Support Project', exact: true }).click();
    const qr = page.getByAltText('Payment QR Code');
    await qr.waitFor();
    expect(await qr.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.width])).toEqual([340, 180]);
    await page.getByRole('button', { name: 'Copy UPI ID', exact: true }).click();
    expect(await status(page)).toBe('UPI ID copied to clipboard.');
    await page.mouse.click(5, 5);
    expect(await page.getByRole('dialog').count()).toBe(1);
    await page.getByRole('dialog').getByRole('button', { name: 'Close', exact: true }).first().click();
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  test('Models manager shows the folder at once and the toast after the folder opened', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Manage Offline Models Folder', exact: true }).click();
    expect(await page.getByTestId('model-folder-path').textContent()).toBe('~/.cache/whisper');
    expect(await toast(page).count()).toBe(0);
    await page.clock.runFor(2000);
    expect(await toast(page).textContent()).toBe('Opening model cache...');
    await page.getByRole('button', { name: 'Done', exact: true }).click();
    expect(await page.getByRole('dialog').count()).toBe(0);
  });
});

test('below 640 px the header keeps only support and theme', async () => {
  const page = await open({ width: 600 });
  expect(await page.getByRole('button', { name: 'System Guide', exact: true }).isVisible()).toBe(false);
  expect(await page.getByRole('button', { name: 'Credits', exact: true }).isVisible()).toBe(false);
  expect(await page.getByRole('button', { name: 'Toggle theme', exact: true }).isVisible()).toBe(true);
  await page.getByRole('button', { name: 'Support Project', exact: true }).click();
  expect(await page.getByRole('dialog', { name: 'Support Lumaro Rorev' }).isVisible()).toBe(true);
  await page.screenshot({ path: join(SCREENSHOT_DIR, 'narrow.png') });
});
