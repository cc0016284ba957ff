import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject, test } from 'vitest';
import { seriousViolations } from './axe';
import { installAnsweringBridge, openSession, serveDist, type Session } from './harness';

// The host's bridge, answering a transcription whose engine dropped a repeat,
// decoded a passage again, and left one marked.
const REPLY = {
  text: 'Hello there. Thank you. Bye now.',
  language: 'en',
  segments: [
    { start: 0, end: 1.5, text: ' Hello there.' },
    { start: 1.5, end: 1.5, text: ' Hello there.', suspect: { reason: 'repeated_text', action: 'dropped' } },
    { start: 1.5, end: 3, text: ' Thank you.', suspect: { reason: 'loop', action: 'redecoded' } },
    { start: 3, end: 4, text: ' Bye now.', suspect: { reason: 'no_speech', action: 'kept' } },
  ],
};
const ANSWERS = {
  get_model_folder_path: '/home/tester/.cache/whisper',
  check_tts_availability: true,
  list_audio_devices: '{"devices":[]}',
  take_opened_files: '[]',
  choose_audio_files: '["/home/tester/talk.wav"]',
  transcribe_local_file: JSON.stringify(REPLY),
  save_text_file: '/home/tester/talk.txt',
};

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

async function open(dark = false): Promise<Page> {
  session = await openSession({ dark });
  await session.context.addInitScript(installAnsweringBridge, ANSWERS);
  const { page } = session;
  await page.clock.install();
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  return page;
}

type Calls = Array<[string, Record<string, unknown>]>;
const calls = (page: Page) => page.evaluate(() => (window as unknown as { bridgeCalls: Calls }).bridgeCalls);
const editor = (page: Page) => page.locator('#transcription-textarea');

async function transcribe(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Open Audio' }).click();
  await page.getByText('Successfully transcribed: talk.wav').waitFor();
}

test('marked passages: the notice, their reasons in words, kept or removed, and no serious axe finding', async () => {
  for (const dark of [false, true]) {
    const page = await open(dark);
    await transcribe(page);
    expect(await page.getByTestId('toast').textContent()).toContain('Loop guard: 2 passages repaired (loops decoded again or dropped), 1 passage marked for review.');
    const panel = page.getByRole('region', { name: 'Suspect passages' });
    expect(await panel.getByRole('status').textContent()).toBe(
      '2 passages repaired (loops decoded again or dropped), 1 passage marked for review. Keep or remove each one.',
    );
    expect(await panel.getByTestId('suspect-passage').allTextContents()).toEqual([
      'Repeated text, dropped:[00:00:01.500 \u2192 00:00:01.500] Hello there.KeepRemove',
      'Repeating phrase, decoded again:[00:00:01.500 \u2192 00:00:03.000] Thank you.KeepRemove',
      'No speech heard, left as it was:[00:00:03.000 \u2192 00:00:04.000] Bye now.KeepRemove',
    ]);
    // The buttons name the passage they act on.
    const keep = panel.getByRole('button', { name: 'Keep passage 1' });
    expect(await keep.evaluate((b) => document.getElementById(b.getAttribute('aria-describedby') ?? '')?.textContent)).toContain('Repeated text, dropped');

    await page.getByRole('switch', { name: 'Timestamps' }).click();
    const lines = page.getByRole('list', { name: 'Timed transcription' }).getByRole('button');
    expect(await lines.allTextContents()).toEqual([
      '[00:00:00.000 \u2192 00:00:01.500] Hello there.',
      '[00:00:01.500 \u2192 00:00:01.500] Repeated text, dropped:Hello there.',
      '[00:00:01.500 \u2192 00:00:03.000] Repeating phrase, decoded again:Thank you.',
      '[00:00:03.000 \u2192 00:00:04.000] No speech heard, left as it was:Bye now.',
    ]);
    expect(await seriousViolations(page, { fakeClock: true })).toEqual([]);
    await session?.close();
    session = undefined;
  }

  const page = await open();
  await transcribe(page);
  const panel = page.getByRole('region', { name: 'Suspect passages' });
  // Removing takes the passage out of the log; it stays listed, dropped, to be put back.
  await panel.getByRole('button', { name: 'Remove passage 3' }).click();
  expect(await editor(page).inputValue()).toBe('Hello there. Thank you.');
  expect(await panel.getByTestId('suspect-passage').nth(2).textContent()).toContain('No speech heard, dropped');
  await panel.getByRole('button', { name: 'Keep passage 1' }).click();
  expect(await editor(page).inputValue()).toBe('Hello there. Hello there. Thank you.');
  await panel.getByRole('button', { name: 'Keep passage 1' }).click();
  await panel.getByRole('button', { name: 'Remove passage 1' }).click();
  // All settled: the panel goes.
  expect(await page.getByRole('region', { name: 'Suspect passages' }).count()).toBe(0);
  expect(await editor(page).inputValue()).toBe('Hello there. Hello there. Thank you.');
});

test('export leaves the dropped passages out unless asked', async () => {
  const page = await open();
  await transcribe(page);
  await page.getByRole('combobox', { name: 'Export format' }).selectOption('txt');
  const exported = async (withDropped: boolean) => {
    await page.keyboard.press('Control+s');
    const dialog = page.getByRole('dialog', { name: 'Export Transcription' });
    const include = dialog.getByRole('checkbox', { name: 'Include the passage dropped as repeats' });
    expect(await include.isChecked()).toBe(false);
    if (withDropped) await include.check();
    await dialog.getByRole('button', { name: 'Export…' }).click();
    await page.getByText('Exported to /home/tester/talk.txt').waitFor();
    const saved = (await calls(page)).filter(([name]) => name === 'save_text_file');
    return saved[saved.length - 1][1].text;
  };
  expect(await exported(false)).toBe('Hello there.\nThank you.\nBye now.\n');
  expect(await exported(true)).toBe('Hello there.\nHello there.\nThank you.\nBye now.\n');
});

test('the setting: repairs asked for by default, only marks once turned off, and remembered', async () => {
  const page = await open();
  await transcribe(page);
  const repair = page.getByRole('switch', { name: 'Repair loops and invented text' });
  expect(await repair.getAttribute('aria-checked')).toBe('true');
  await repair.click();
  expect(await page.evaluate(() => localStorage.lumaro_voice_loop_guard)).toBe('false');
  await transcribe(page);
  const asked = (await calls(page)).filter(([name]) => name === 'transcribe_local_file').map(([, args]) => args.loopGuard);
  expect(asked).toEqual([undefined, false]);
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await page.getByRole('switch', { name: 'Repair loops and invented text' }).getAttribute('aria-checked')).toBe('false');
});

test('skipping stretches without speech: off by default, asked for once turned on, and remembered', async () => {
  const page = await open();
  await transcribe(page);
  const skip = page.getByRole('switch', { name: 'Skip stretches without speech' });
  expect(await skip.getAttribute('aria-checked')).toBe('false');
  await skip.click();
  expect(await page.evaluate(() => localStorage.lumaro_voice_skip_silence)).toBe('true');
  await transcribe(page);
  const asked = (await calls(page)).filter(([name]) => name === 'transcribe_local_file').map(([, args]) => args.vad);
  expect(asked).toEqual([undefined, true]);
  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await page.getByRole('switch', { name: 'Skip stretches without speech' }).getAttribute('aria-checked')).toBe('true');
});
