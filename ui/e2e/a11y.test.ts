import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, test } from 'vitest';
import { seriousViolations } from './axe';
import { SCREENSHOT_DIR, openSession, sendLevels, sendNative, serveDist, type Session } from './harness';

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

async function open(options: { dark?: boolean } = {}): Promise<Page> {
  session = await openSession(options);
  const { page } = session;
  await page.clock.install();
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  return page;
}

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const status = (page: Page) => page.getByTestId('status-text').textContent();
/** What has focus, as role and name (or test id). */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    const labelledBy = el.getAttribute('aria-labelledby')?.split(' ').map((id) => document.getElementById(id)?.textContent).join(' ');
    const name = el.getAttribute('aria-label') ?? labelledBy ?? el.dataset.testid ?? el.textContent?.trim() ?? '';
    return `${el.getAttribute('role') ?? el.tagName.toLowerCase()}:${name}`;
  });
const insideDialog = (page: Page, name: string) =>
  page.evaluate((label) => document.activeElement?.closest('[role=dialog]')?.getAttribute('aria-label') === label, name);

/** A state of the page to check, entered from the main view and left back to it. */
interface PageState {
  name: string;
  enter: (page: Page) => Promise<void>;
  leave: (page: Page) => Promise<void>;
}

const escape = (page: Page) => page.keyboard.press('Escape');
const menuState = (name: string, trigger: RegExp | string): PageState => ({
  name,
  enter: (page) => page.getByRole('button', { name: trigger, exact: typeof trigger === 'string' }).click(),
  leave: escape,
});

const STATES: PageState[] = [
  { name: 'main view', enter: async () => undefined, leave: async () => undefined },
  menuState('model menu', /^Model: /),
  menuState('language menu', /^Language: /),
  menuState('task menu', /^Task: /),
  menuState('device menu', /^Input Device /),
  menuState('read-aloud panel', 'Read Aloud Options'),
  { name: 'models manager', enter: (page) => button(page, 'Manage Offline Models Folder').click(), leave: escape },
  {
    name: 'models manager with a download running and a failed one',
    enter: async (page) => {
      await button(page, 'Manage Offline Models Folder').click();
      await page.getByTestId('model-list').waitFor();
      await sendNative(page, 'download', {
        model: 'base.en', receivedBytes: 70e6, totalBytes: 145261783, bytesPerSecond: 3e6, state: 'running', message: '',
      });
      await sendNative(page, 'download', {
        model: 'medium', receivedBytes: 0, totalBytes: 1528008539, bytesPerSecond: 0, state: 'failed',
        message: "The download of \"medium\" failed: Can't reach the model server. Check the connection, or download medium.pt from https://openaipublic.azureedge.net/main/whisper/models/345ae4da/medium.pt into /home/someone/.cache/whisper",
      });
    },
    leave: escape,
  },
  {
    name: 'a delete question above the models manager',
    enter: async (page) => {
      await button(page, 'Manage Offline Models Folder').click();
      await button(page, 'Delete base').click();
      await page.getByRole('dialog', { name: 'Delete Model' }).waitFor();
    },
    leave: async (page) => {
      await escape(page);
      await escape(page);
    },
  },
  { name: 'support', enter: (page) => button(page, 'Support Project').click(), leave: escape },
  { name: 'system guide', enter: (page) => page.keyboard.press('F1'), leave: escape },
  { name: 'credits', enter: (page) => button(page, 'Credits').click(), leave: escape },
  { name: 'export dialog with nothing timed', enter: (page) => page.keyboard.press('Control+s'), leave: escape },
  {
    name: 'an error toast',
    enter: async (page) => {
      await button(page, 'Clear Text').click();
      await button(page, 'Copy to Clipboard').click();
    },
    leave: (page) => page.clock.runFor(3000),
  },
  {
    name: 'a success toast and history',
    enter: async (page) => {
      await page.locator('#transcription-textarea').fill('Notes to keep');
      await button(page, 'Clear Text').click();
    },
    leave: (page) => page.clock.runFor(3000),
  },
  {
    name: 'recording',
    enter: async (page) => {
      await page.getByTestId('toolbar-record').click();
      await page.clock.runFor(2000);
      await page.getByText('Recording audio from microphone (Native System Capture)...').waitFor();
    },
    leave: async () => undefined,
  },
  {
    name: 'processing after the recording',
    enter: (page) => page.getByTestId('floating-record').click(),
    leave: async (page) => {
      await page.clock.runFor(2000);
      await page.getByText('Native voice transcription complete.').waitFor();
    },
  },
  {
    name: 'recording with the level meter and the no-sound hint',
    enter: async (page) => {
      await page.getByTestId('toolbar-record').click();
      await page.clock.runFor(2000);
      await page.getByText('Recording audio from microphone (Native System Capture)...').waitFor();
      await sendLevels(page, -90, 3000);
      await page.getByTestId('no-sound-hint').waitFor();
    },
    leave: async () => undefined,
  },
  {
    name: 'the recorder ended by itself',
    enter: async (page) => {
      await sendNative(page, 'recording-ended', { reason: 'input device unplugged' });
      await page.getByRole('dialog', { name: 'Recording Stopped' }).waitFor();
    },
    leave: async (page) => {
      await escape(page);
      await page.clock.runFor(2000);
      await page.getByText('Native voice transcription complete.').waitFor();
    },
  },
  {
    name: 'a speech error',
    enter: async (page) => {
      await page.locator('#transcription-textarea').fill('Words to read');
      await button(page, 'Read Aloud Options').click();
      await button(page, 'Read Text Aloud').click();
      await page.clock.runFor(2000);
      await sendNative(page, 'speech-ended', { ok: false, message: 'espeak-ng: cannot open audio device' });
      await page.getByText('Speech error: espeak-ng: cannot open audio device').waitFor();
    },
    leave: async (page) => {
      await escape(page);
      await page.clock.runFor(3000);
    },
  },
  {
    name: 'processing a file',
    enter: async (page) => {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button(page, 'Open Audio').click()]);
      await chooser.setFiles({ name: 'meeting.wav', mimeType: 'audio/wav', buffer: WAV });
      await page.getByText("Transcribing file using Whisper 'base' model... This may take a moment.").waitFor();
      // Far enough for the progress bar and the provisional text to show.
      await page.clock.runFor(700);
      await page.getByTestId('provisional-text').waitFor();
    },
    leave: async (page) => {
      await page.clock.runFor(2000);
      await page.getByText('Successfully transcribed: meeting.wav').waitFor();
    },
  },
  {
    name: 'the timed view',
    enter: (page) => page.getByRole('switch', { name: 'Timestamps' }).click(),
    leave: (page) => page.getByRole('switch', { name: 'Timestamps' }).click(),
  },
  { name: 'export dialog with timed text', enter: (page) => button(page, 'Export Transcription').click(), leave: escape },
];

describe.each([
  { theme: 'light', dark: false },
  { theme: 'dark', dark: true },
])('$theme theme', ({ theme, dark }) => {
  test('no serious or critical axe finding in any state', async () => {
    const page = await open({ dark });
    const found: string[] = [];
    for (const state of STATES) {
      await state.enter(page);
      for (const line of await seriousViolations(page, { fakeClock: true })) found.push(`${state.name}: ${line}`);
      await state.leave(page);
    }
    expect(found).toEqual([]);
    // Two dozen states, each scanned whole: more than the default minute on a busy machine.
  }, 180_000);

  test('every control Tab reaches shows a focus ring', async () => {
    const page = await open({ dark });
    await page.locator('#transcription-textarea').fill('Some words');
    await button(page, 'Clear Text').click();
    // A press on the header's empty corner starts the Tab order from the top.
    await page.mouse.click(2, 2);
    const seen: string[] = [];
    const bare: string[] = [];
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      const here = await focused(page);
      const again = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const visited = el.dataset.visited === 'yes';
        el.dataset.visited = 'yes';
        return visited;
      });
      if (here === 'body' || again) break;
      seen.push(here);
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement as Element);
        return { style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
      if (ring.style === 'none' || ring.width < 2) bare.push(here);
    }
    expect(seen.length, seen.join('\n')).toBeGreaterThan(25);
    expect(bare).toEqual([]);
    await page.getByTestId('floating-record').focus();
    await page.screenshot({ path: join(SCREENSHOT_DIR, `${theme}-focus.png`) });
  });
});

describe('keyboard', () => {
  test('a dialog takes focus, keeps Tab inside, closes on Escape and gives focus back', async () => {
    const page = await open();
    await button(page, 'Manage Offline Models Folder').focus();
    await page.keyboard.press('Enter');
    expect(await insideDialog(page, 'Whisper Models Manager')).toBe(true);
    const visited = new Set<string>();
    await page.getByTestId('model-list').waitFor();
    for (let i = 0; i < 24; i++) {
      await page.keyboard.press('Tab');
      expect(await insideDialog(page, 'Whisper Models Manager')).toBe(true);
      visited.add(await focused(page));
    }
    expect([...visited].sort()).toEqual([
      'button:Add from file…', 'button:Close', 'button:Delete base', 'button:Delete tiny', 'button:Delete tiny.en',
      'button:Discard the partial download of small', 'button:Done',
      'button:Download base.en', 'button:Download large', 'button:Download large-v1', 'button:Download large-v2',
      'button:Download medium', 'button:Download medium.en', 'button:Download small.en', 'button:Download turbo',
      'button:Open in File Manager →', 'button:Resume small', 'region:Model Sizes & Specs', 'region:Models on this computer',
    ]);
    await page.keyboard.press('Shift+Tab');
    expect(await insideDialog(page, 'Whisper Models Manager')).toBe(true);
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await focused(page)).toBe('button:Manage Offline Models Folder');

    await button(page, 'Support Project').click();
    expect(await focused(page)).toBe('button:Close');
    await page.keyboard.press('Shift+Tab');
    const lastButton = () => page.evaluate(() => document.activeElement === [...document.querySelectorAll('[role=dialog] button')].at(-1));
    expect(await lastButton()).toBe(true);
    await page.keyboard.press('Tab');
    expect(await lastButton()).toBe(false);
    expect(await insideDialog(page, 'Support Lumaro Rorev')).toBe(true);
    await page.keyboard.press('Escape');
    expect(await focused(page)).toBe('button:Support Project');
  });

  test('menus follow the arrow keys, Home, End, Enter and Escape', async () => {
    const page = await open();
    const model = page.getByRole('button', { name: /^Model: / });
    await model.focus();
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('menuitemradio:Base');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('menuitemradio:Base English');
    // The user's own checkpoints come after the official models.
    await page.keyboard.press('End');
    expect(await focused(page)).toBe('menuitemradio:my-own (your own)');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('menuitemradio:Tiny (fastest)');
    await page.keyboard.press('ArrowUp');
    expect(await focused(page)).toBe('menuitemradio:my-own (your own)');
    await page.keyboard.press('ArrowUp');
    expect(await focused(page)).toBe('menuitemradio:Large (accurate)');
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    expect(await model.textContent()).toBe('TINY');
    expect(await focused(page)).toMatch(/^button:Model: /);

    await page.keyboard.press('Space');
    expect(await focused(page)).toBe('menuitemradio:Tiny (fastest)');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    expect(await model.textContent()).toBe('TINY.EN');

    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect(await focused(page)).toMatch(/^button:Model: /);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    expect(await page.getByRole('menu').count()).toBe(0);
    expect(await focused(page)).toMatch(/^button:Model: /);
  });

  test('the read-aloud panel takes focus and closes on Escape', async () => {
    const page = await open();
    await button(page, 'Read Aloud Options').focus();
    await page.keyboard.press('Enter');
    expect(await insideDialog(page, 'TTS Configuration')).toBe(true);
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('button:Close');
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await focused(page)).toBe('button:Read Aloud Options');
  });

  test('shortcuts: Ctrl+O, Ctrl+R, Ctrl+Shift+C, Ctrl+S, F1 and Escape', async () => {
    const page = await open();
    await session!.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
    await page.locator('#transcription-textarea').fill('Shortcut words');

    const chooser = page.waitForEvent('filechooser');
    // A round trip first, so that the chooser is intercepted before the key arrives.
    await page.evaluate(() => undefined);
    await page.keyboard.press('Control+o');
    expect((await chooser).isMultiple()).toBe(false);

    await page.keyboard.press('Control+r');
    expect(await status(page)).toBe('Initializing native audio device (Index: default)...');
    await page.clock.runFor(2000);
    await page.getByText('Recording audio from microphone (Native System Capture)...').waitFor();
    await page.keyboard.press('Control+r');
    expect(await status(page)).toBe('Finishing recording and running Whisper transcription...');
    await page.clock.runFor(2000);
    await page.getByText('Native voice transcription complete.').waitFor();

    await page.keyboard.press('Control+Shift+C');
    expect(await page.getByTestId('toast').textContent()).toBe('Copied successfully!');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(await page.locator('#transcription-textarea').inputValue());

    await page.keyboard.press('F1');
    const guide = page.getByRole('dialog', { name: '\u{1F4D6} Lumaro Rorev System Guide' });
    expect(await guide.getByTestId('shortcut-list').locator('dt').allTextContents()).toEqual([
      'Ctrl+O', 'Ctrl+R', 'Ctrl+Shift+C', 'Ctrl+S', 'Escape', 'Escape', 'F1',
      'F8', 'F7', 'F9', 'Shift+F7', 'Shift+F9', 'Shift+F8', 'Ctrl+Shift+L',
    ]);
    // While a dialog is open only Escape works.
    await page.keyboard.press('Control+r');
    await page.keyboard.press('Control+s');
    expect(await status(page)).toBe('Copied transcription text to clipboard.');
    expect(await page.getByRole('dialog', { name: 'Export Transcription' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    expect(await guide.count()).toBe(0);

    await page.keyboard.press('Control+s');
    expect(await insideDialog(page, 'Export Transcription')).toBe(true);
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  test('announcements: status politely, errors as alerts', async () => {
    const page = await open();
    expect(await page.getByRole('status').filter({ hasText: 'Audio device scan complete.' }).count()).toBe(1);
    await button(page, 'Clear Text').click();
    await button(page, 'Copy to Clipboard').click();
    expect(await page.getByRole('alert').filter({ hasText: 'Nothing to copy!' }).count()).toBe(1);
    await button(page, 'Set current model as default').click();
    expect(await page.getByRole('status').filter({ hasText: "Model 'base' set as default." }).count()).toBe(1);
    expect(await page.getByRole('alert').filter({ hasText: 'set as default' }).count()).toBe(0);
    expect(await page.getByRole('textbox', { name: 'Transcription log' }).count()).toBe(1);
  });

  test('reduced motion stops the spinner and the toast', async () => {
    const page = await open();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button(page, 'Open Audio').click()]);
    await chooser.setFiles({ name: 'a.wav', mimeType: 'audio/wav', buffer: WAV });
    const spinner = page.getByTestId('toolbar-record').locator('span');
    const animation = async () => spinner.evaluate((el) => getComputedStyle(el).animationName);
    expect(await animation()).toBe('spin');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    expect(await animation()).toBe('none');
    await button(page, 'Set current model as default').click();
    expect(await page.getByTestId('toast').evaluate((el) => getComputedStyle(el).animationName)).toBe('none');
  });
});
