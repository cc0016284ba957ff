import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject, test } from 'vitest';
import { openSession, serveDist, type Session } from './harness';

// The simulated transcription's timing, as the page's simulation gives it.
const SIMULATED_SRT =
  '1\n00:00:00,000 --> 00:00:01,800\n[Web Simulation Mode]\n\n' +
  '2\n00:00:01,800 --> 00:00:04,600\nThis is a simulated transcription.\n\n' +
  '3\n00:00:04,600 --> 00:00:09,240\nReal offline Whisper transcription needs the app run as the installed desktop application.\n\n';
const WAV = Buffer.from('RIFF\x24\x00\x00\x00WAVEfmt ', 'latin1');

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
  const { page } = session;
  await page.clock.install();
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  return page;
}

async function transcribeFile(page: Page, name: string): Promise<void> {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio' }).click()]);
  await chooser.setFiles({ name, mimeType: 'audio/wav', buffer: WAV });
  await page.clock.runFor(2000);
  await page.getByText(`Successfully transcribed: ${name}`).waitFor();
}

const editor = (page: Page) => page.locator('#transcription-textarea');
const selected = (page: Page) =>
  page.evaluate(() => {
    const el = document.getElementById('transcription-textarea') as HTMLTextAreaElement;
    return { text: el.value.slice(el.selectionStart, el.selectionEnd), focused: document.activeElement === el };
  });
const timedLines = (page: Page) => page.getByRole('list', { name: 'Timed transcription' }).getByRole('button');

test('the timed view: lines with their times, picked by mouse or keyboard, and kept over a reload', async () => {
  const page = await open();
  await editor(page).fill('My own notes');
  await transcribeFile(page, 'meeting.wav');
  const toggle = page.getByRole('switch', { name: 'Timestamps' });
  await toggle.focus();
  await page.keyboard.press('Space');
  expect(await toggle.getAttribute('aria-checked')).toBe('true');
  expect(await timedLines(page).allTextContents()).toEqual([
    'My own notes',
    '[00:00:00.000 \u2192 00:00:01.800] [Web Simulation Mode]',
    '[00:00:01.800 \u2192 00:00:04.600] This is a simulated transcription.',
    '[00:00:04.600 \u2192 00:00:09.240] Real offline Whisper transcription needs the app run as the installed desktop application.',
  ]);
  await transcribeFile(page, 'standup.wav');
  // Each file's lines under its name, the name right above its first line.
  const sources = page.getByTestId('timed-source');
  expect(await sources.allTextContents()).toEqual(['meeting', 'standup']);
  const under = await sources.evaluateAll((names) => names.map((n) => n.nextElementSibling?.textContent ?? ''));
  expect(under.map((text) => text.slice(0, 13))).toEqual(['[00:00:00.000', '[00:00:00.000']);
  const log = await editor(page).inputValue();
  await editor(page).fill(log.slice(0, log.lastIndexOf('\n[Web Simulation Mode]')));
  expect(await sources.allTextContents()).toEqual(['meeting']);

  await timedLines(page).nth(2).click();
  expect(await selected(page)).toEqual({ text: 'This is a simulated transcription.', focused: true });

  // One Tab stop for the list; the arrows walk it and Enter picks.
  await toggle.focus();
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement?.textContent)).toContain('This is a simulated transcription.');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  expect((await selected(page)).text).toBe('Real offline Whisper transcription needs the app run as the installed desktop application.');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  expect((await selected(page)).text).toBe('My own notes');

  // An edit inside a transcription makes it plain text; the rest keeps its times.
  await editor(page).fill((await editor(page).inputValue()).replace('simulated', 'SIMULATED'));
  expect((await timedLines(page).allTextContents()).some((l) => l.startsWith('[00:'))).toBe(false);
  await editor(page).fill((await editor(page).inputValue()).replace('SIMULATED', 'simulated'));
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  // The switch itself is remembered too.
  expect(await page.getByRole('switch', { name: 'Timestamps' }).getAttribute('aria-checked')).toBe('true');
  expect(await timedLines(page).count()).toBe(4);
});

test('export: Ctrl+S, the format chosen by keyboard, a download named after the audio', async () => {
  const page = await open();
  await transcribeFile(page, 'talk.mp3');
  await page.keyboard.press('Control+s');
  const dialog = page.getByRole('dialog', { name: 'Export Transcription' });
  await dialog.waitFor();
  // The default format is checked and has focus first after the close button.
  expect(await dialog.getByRole('radio', { name: /^SRT/ }).isChecked()).toBe(true);
  expect(await dialog.getByTestId('export-name').textContent()).toBe('Suggested file name: talk.srt');
  await page.keyboard.press('Tab');
  await page.keyboard.press('ArrowDown');
  expect(await dialog.getByRole('radio', { name: /^VTT/ }).isChecked()).toBe(true);
  expect(await dialog.getByTestId('export-name').textContent()).toBe('Suggested file name: talk.vtt');
  await page.keyboard.press('ArrowUp');
  const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Export…' }).click()]);
  expect(download.suggestedFilename()).toBe('talk.srt');
  expect(readFileSync((await download.path())!, 'utf8')).toBe(SIMULATED_SRT);
  expect(await page.getByRole('dialog').count()).toBe(0);
  expect(await page.getByTestId('status-text').textContent()).toBe('Exported to talk.srt');

  // Each choice of text names the files it comes from.
  await transcribeFile(page, 'standup.wav');
  await page.keyboard.press('Control+s');
  expect(await dialog.getByRole('radio', { name: 'Last transcription (standup)', exact: true }).count()).toBe(1);
  expect(await dialog.getByRole('radio', { name: 'All timed text in the log (talk, standup)', exact: true }).count()).toBe(1);
});

test('export settings are stored; with nothing timed the dialog says so and cannot export', async () => {
  const page = await open();
  await page.getByRole('combobox', { name: 'Export format' }).selectOption('json');
  await page.getByRole('switch', { name: 'Ask for word timings' }).click();
  expect(await page.evaluate(() => [localStorage.lumaro_voice_export_format, localStorage.lumaro_voice_word_timings])).toEqual(['json', 'true']);
  await page.getByRole('button', { name: 'Export Transcription' }).click();
  const dialog = page.getByRole('dialog', { name: 'Export Transcription' });
  expect(await dialog.getByRole('radio', { name: /^JSON/ }).isChecked()).toBe(true);
  expect(await dialog.getByTestId('export-name').textContent()).toBe('The log holds no timed text yet: transcribe something first.');
  expect(await dialog.getByRole('button', { name: 'Export…' }).isDisabled()).toBe(true);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Export Transcription');
});

// The host's bridge as the app injects it: a timed reply with words, and a
// save dialog that is cancelled once and then saves.
function installBridge() {
  const calls: Array<[string, unknown]> = [];
  const saves = ['', '/home/tester/talk.json'];
  (window as unknown as { bridgeCalls: typeof calls }).bridgeCalls = calls;
  const reply = {
    text: 'Hello world.',
    language: 'en',
    segments: [{ start: 0, end: 1.2, text: ' Hello world.', words: [{ word: ' Hello', start: 0, end: 0.5, probability: 0.75 }] }],
  };
  const answers: Record<string, () => Promise<unknown>> = {
    get_model_folder_path: async () => '/home/tester/.cache/whisper',
    check_tts_availability: async () => true,
    list_audio_devices: async () => '{"devices":[]}',
    take_opened_files: async () => '[]',
    choose_audio_files: async () => '["/home/tester/talk.wav"]',
    transcribe_local_file: async () => JSON.stringify(reply),
    save_text_file: async () => saves.shift() ?? '',
  };
  (window as unknown as { __LUMARO_BRIDGE__: unknown }).__LUMARO_BRIDGE__ = {
    invoke(name: string, args: unknown) {
      calls.push([name, args]);
      const answer = answers[name];
      return answer ? answer() : Promise.reject(`Command ${name} not found`);
    },
  };
}

test('in the app: word timings asked for, a cancelled save dialog changes nothing, a saved one is reported', async () => {
  session = await openSession();
  await session.context.addInitScript(installBridge);
  const { page } = session;
  await page.clock.install();
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  const calls = () => page.evaluate(() => (window as unknown as { bridgeCalls: Array<[string, Record<string, unknown>]> }).bridgeCalls);

  await page.getByRole('switch', { name: 'Ask for word timings' }).click();
  await page.getByRole('combobox', { name: 'Export format' }).selectOption('json');
  // In the app Open Audio asks the desktop's dialog and sends the path.
  await page.getByRole('button', { name: 'Open Audio' }).click();
  await page.getByText('Successfully transcribed: talk.wav').waitFor();
  expect((await calls()).find(([name]) => name === 'transcribe_local_file')?.[1]).toMatchObject({
    filePath: '/home/tester/talk.wav', wordTimestamps: true,
  });

  const exportOnce = async () => {
    await page.keyboard.press('Control+s');
    await page.getByRole('dialog', { name: 'Export Transcription' }).getByRole('button', { name: 'Export…' }).click();
    await expect.poll(async () => (await calls()).filter(([name]) => name === 'save_text_file').length).toBeGreaterThan(0);
  };
  const before = { log: await editor(page).inputValue(), status: await page.getByTestId('status-text').textContent() };
  await exportOnce();
  await expect.poll(async () => page.getByRole('dialog').count()).toBe(0);
  expect({ log: await editor(page).inputValue(), status: await page.getByTestId('status-text').textContent() }).toEqual(before);
  expect(await page.getByTestId('toast').count()).toBe(0);

  await exportOnce();
  await page.getByText('Exported to /home/tester/talk.json').waitFor();
  const saved = (await calls()).filter(([name]) => name === 'save_text_file').map(([, args]) => args);
  expect(saved).toHaveLength(2);
  expect(saved[1]).toEqual({
    suggestedName: 'talk.json',
    text:
      '{\n  "text": "Hello world.",\n  "language": "en",\n  "segments": [\n    {\n      "start": 0,\n      "end": 1.2,\n' +
      '      "text": " Hello world.",\n      "words": [\n        {\n          "word": " Hello",\n          "start": 0,\n' +
      '          "end": 0.5,\n          "probability": 0.75\n        }\n      ]\n    }\n  ]\n}\n',
  });
});
