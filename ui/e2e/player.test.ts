import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject, test } from 'vitest';
import { seriousViolations } from './axe';
import { openSession, serveDist, type Session } from './harness';

// The simulation plays a tone for each of its three segments:
// 0–1.8 s, 1.8–4.6 s and 4.6–9.24 s.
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

async function openWithTranscription(): Promise<Page> {
  session = await openSession();
  const { page } = session;
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Open Audio' }).click()]);
  await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
  await page.getByText('Successfully transcribed: meeting.wav').waitFor({ timeout: 10_000 });
  await page.getByRole('switch', { name: 'Timestamps' }).click();
  return page;
}

const bar = (page: Page) => page.getByRole('region', { name: 'Audio player' });
const position = async (page: Page) => Number(await page.getByTestId('waveform').getAttribute('data-position'));
const timedLines = (page: Page) => page.getByRole('list', { name: 'Timed transcription' }).getByRole('button');
const heardLine = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-testid="timed-view"] li > button')].findIndex((b) => b.getAttribute('aria-current') === 'true'));
const editor = (page: Page) => page.locator('#transcription-textarea');

test('the player: a line seeks to its start, Play moves the highlight on, Pause stops it, axe finds nothing', async () => {
  const page = await openWithTranscription();
  await bar(page).waitFor();
  expect(await bar(page).getByRole('button', { name: 'Play' }).getAttribute('aria-keyshortcuts')).toBe('F8');

  await timedLines(page).nth(1).click();
  await expect.poll(() => position(page)).toBeCloseTo(1.8, 1);
  expect(await page.getByTestId('waveform').getAttribute('data-peaks')).not.toBe('0');
  expect(await heardLine(page)).toBe(1);
  // Not by colour alone: an arrow and the current mark.
  expect(await timedLines(page).nth(1).textContent()).toMatch(/^\u25b6 /);

  await bar(page).getByRole('button', { name: 'Play' }).click();
  await bar(page).getByRole('button', { name: 'Pause' }).waitFor();
  await expect.poll(() => heardLine(page), { timeout: 6000 }).toBe(2);
  expect(await position(page)).toBeGreaterThanOrEqual(4.6);
  await bar(page).getByRole('button', { name: 'Pause' }).click();
  const stopped = await position(page);
  await page.waitForTimeout(400);
  expect(await position(page)).toBe(stopped);

  expect(await seriousViolations(page, { fakeClock: false })).toEqual([]);
});

test('the keys work while the text has the focus and type nothing into it', async () => {
  const page = await openWithTranscription();
  await bar(page).waitFor();
  await timedLines(page).nth(1).click();
  await expect.poll(() => position(page)).toBeCloseTo(1.8, 1);
  const text = await editor(page).inputValue();
  await editor(page).focus();

  await page.keyboard.press('F9');
  await expect.poll(() => position(page)).toBeCloseTo(6.8, 1);
  await page.keyboard.press('F7');
  await expect.poll(() => position(page)).toBeCloseTo(1.8, 1);
  await page.keyboard.press('Shift+F9');
  await page.keyboard.press('Shift+F9');
  expect(await bar(page).getByRole('combobox').inputValue()).toBe('1.5');
  await page.keyboard.press('Shift+F7');
  expect(await bar(page).getByRole('combobox').inputValue()).toBe('1.25');
  for (let i = 0; i < 6; i++) await page.keyboard.press('Shift+F7');
  expect(await bar(page).getByRole('combobox').inputValue()).toBe('0.5');

  await page.keyboard.press('F8');
  await bar(page).getByRole('button', { name: 'Pause' }).waitFor();
  await page.keyboard.press('F8');
  await bar(page).getByRole('button', { name: 'Play' }).waitFor();

  await page.keyboard.press('Shift+F8');
  await expect.poll(() => page.getByTestId('player-announcement').textContent()).toMatch(/^Position 1 second of 9 seconds/);
  expect(await editor(page).inputValue()).toBe(text);
  expect(await page.evaluate(() => document.activeElement?.id)).toBe('transcription-textarea');

  // The waveform is a slider of its own.
  await page.getByRole('slider', { name: 'Audio position' }).focus();
  await page.keyboard.press('End');
  await expect.poll(() => position(page)).toBeGreaterThan(9);
  await page.keyboard.press('Home');
  await expect.poll(() => position(page)).toBe(0);
});

test('a looped segment plays over and over; a click on the waveform seeks', async () => {
  const page = await openWithTranscription();
  await bar(page).waitFor();
  await timedLines(page).nth(1).click();
  await expect.poll(() => position(page)).toBeCloseTo(1.8, 1);
  await bar(page).getByRole('combobox').selectOption('2');
  await editor(page).focus();
  await page.keyboard.press('Control+Shift+L');
  expect(await bar(page).getByRole('button', { name: 'Loop segment' }).getAttribute('aria-pressed')).toBe('true');
  await page.keyboard.press('F8');
  // At 2× the 2.8 s segment comes round again within about 1.4 s.
  const seen: number[] = [];
  for (let i = 0; i < 30; i++) {
    seen.push(await position(page));
    await page.waitForTimeout(100);
  }
  expect(Math.max(...seen)).toBeLessThan(4.6 + 0.3);
  expect(seen.some((t, i) => i > 0 && t < seen[i - 1])).toBe(true);
  expect(await heardLine(page)).toBe(1);
  await page.keyboard.press('F8');
  await page.keyboard.press('Control+Shift+L');
  expect(await bar(page).getByRole('button', { name: 'Loop segment' }).getAttribute('aria-pressed')).toBe('false');

  const wave = page.getByTestId('waveform');
  const box = (await wave.boundingBox())!;
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  await expect.poll(() => position(page)).toBeCloseTo(9.24 * 0.75, 0);
});

test('a corrected line keeps its times through export, reload and undo', async () => {
  const page = await openWithTranscription();
  await timedLines(page).nth(1).focus();
  await page.keyboard.press('F2');
  const input = page.getByRole('textbox', { name: /^Correct the line/ });
  await input.fill('This is a corrected transcription.');
  await page.keyboard.press('Enter');
  expect(await timedLines(page).nth(1).textContent()).toBe('[00:00:01.800 \u2192 00:00:04.600] This is a corrected transcription.');
  expect(await editor(page).inputValue()).toContain('This is a corrected transcription.');
  expect(await page.evaluate(() => document.activeElement?.textContent)).toContain('corrected');

  await page.keyboard.press('Control+s');
  const dialog = page.getByRole('dialog', { name: 'Export Transcription' });
  const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Export…' }).click()]);
  expect(readFileSync((await download.path())!, 'utf8')).toContain('2\n00:00:01,800 --> 00:00:04,600\nThis is a corrected transcription.\n');

  await page.reload();
  await page.getByText('Audio device scan complete.').waitFor();
  expect(await timedLines(page).nth(1).textContent()).toBe('[00:00:01.800 \u2192 00:00:04.600] This is a corrected transcription.');

  // Escape drops an edit; undo puts back what a correction replaced.
  await timedLines(page).nth(1).focus();
  await page.keyboard.press('F2');
  await page.getByRole('textbox', { name: /^Correct the line/ }).fill('dropped');
  await page.keyboard.press('Escape');
  expect(await timedLines(page).nth(1).textContent()).toContain('This is a corrected transcription.');
  await page.keyboard.press('F2');
  await page.getByRole('textbox', { name: /^Correct the line/ }).fill('Once more.');
  await page.keyboard.press('Enter');
  expect(await timedLines(page).nth(1).textContent()).toContain('Once more.');
  await page.keyboard.press('Control+z');
  expect(await timedLines(page).nth(1).textContent()).toBe('[00:00:01.800 \u2192 00:00:04.600] This is a corrected transcription.');
});
