import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, test } from 'vitest';
import { contrastRatio, paintedColours } from './contrast';
import { openSession, serveDist, type Session } from './harness';

// Colours as Chromium computes them from the built stylesheet: a class the
// build left out shows up here as a control drawn in its surroundings' colour.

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

// The real clock: colour changes are transitions, which must be allowed to end.
async function open(options: { dark?: boolean; width?: number } = {}): Promise<Page> {
  session = await openSession(options);
  const { page } = session;
  await page.goto(server.url);
  await page.getByText('Audio device scan complete.').waitFor();
  await settled(page);
  return page;
}

function settled(page: Page): Promise<void> {
  return page.evaluate(async () => {
    await Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined)));
  });
}

// WCAG AA: 4.5 for text this small, 3 for a control against what surrounds it.
const TEXT_CONTRAST = 4.5;
const CONTROL_CONTRAST = 3;

describe.each([
  { theme: 'light', dark: false },
  { theme: 'dark', dark: true },
])('$theme theme', ({ dark }) => {
  test('the Live switch turned on stands out from the toolbar and its text can be read', async () => {
    const page = await open({ dark });
    const live = page.getByTestId('live-switch');
    await live.click();
    expect(await live.getAttribute('aria-checked')).toBe('true');
    // Away from the switch, so that its hover colour is not what is measured.
    await page.mouse.move(5, 400);
    await settled(page);
    const on = await paintedColours(live);
    const toolbar = await paintedColours(page.getByTestId('toolbar'));
    expect(contrastRatio(on.background, toolbar.background)).toBeGreaterThanOrEqual(CONTROL_CONTRAST);
    expect(contrastRatio(on.text, on.background)).toBeGreaterThanOrEqual(TEXT_CONTRAST);
  });

  test('the export format select and its options can be read', async () => {
    const page = await open({ dark });
    const select = page.getByRole('combobox', { name: 'Export format' });
    const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    expect(scheme).toBe(dark ? 'dark' : 'normal');
    const shown = await paintedColours(select);
    expect(contrastRatio(shown.text, shown.background)).toBeGreaterThanOrEqual(TEXT_CONTRAST);
    // The open list is a box the web view paints light unless told otherwise:
    // each option must carry a background of its own that suits its text.
    const options = select.locator('option');
    expect(await options.count()).toBe(4);
    for (const option of await options.all()) {
      const own = await paintedColours(option, { alone: true });
      expect(contrastRatio(own.text, own.background), await option.textContent() ?? '').toBeGreaterThanOrEqual(TEXT_CONTRAST);
    }
  });
});

test('at 800 px wide every toolbar control, the Task selector included, lies inside the window', async () => {
  const page = await open({ width: 800 });
  const task = page.getByRole('button', { name: /^Task: / });
  const outside = await page.getByTestId('toolbar').evaluate((toolbar) =>
    [...toolbar.querySelectorAll('button')].flatMap((control) => {
      const box = control.getBoundingClientRect();
      const inside = box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight;
      return inside && box.width > 0 ? [] : [control.getAttribute('aria-label') ?? control.textContent ?? ''];
    }),
  );
  expect(outside).toEqual([]);
  const box = (await task.boundingBox())!;
  expect(box.x + box.width).toBeLessThanOrEqual(800);
  // Reachable means usable too: nothing lies over it.
  await task.click();
  await page.getByRole('menu', { name: 'Task' }).getByText('Translate to EN').click();
  expect(await task.textContent()).toBe('Translate');
});
