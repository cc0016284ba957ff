import axe from 'axe-core';
import type { Page } from 'playwright-core';

interface Found {
  id: string;
  impact: string | null | undefined;
  targets: string[];
}

/** axe-core's findings of serious or critical impact on the page as it stands,
 *  one line each: rule, then the elements. */
export async function seriousViolations(page: Page, options: { fakeClock: boolean }): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axe.source });
  // A scan that saw an entrance begin (a toast a timer brought in while it
  // ran) may have judged text in mid-fade: it is made again once that is over.
  for (let attempt = 1; ; attempt++) {
    const { found, moved } = await scanOnce(page, options);
    if (!moved || attempt === 3) {
      return found
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.targets.join(', ')}`);
    }
  }
}

async function scanOnce(page: Page, options: { fakeClock: boolean }): Promise<{ found: Found[]; moved: boolean }> {
  // Text in mid-entrance cannot be judged; endless ones (a spinner) do not move text.
  await page.evaluate(() =>
    Promise.all(
      document.getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
  const run = page.evaluate(async () => {
    let moved = false;
    const started = (e: AnimationEvent) => {
      if ((e.target as Element).getAnimations().some((a) => a.effect?.getComputedTiming().iterations !== Infinity)) moved = true;
    };
    document.addEventListener('animationstart', started, true);
    try {
      const found = await (window as unknown as { axe: typeof axe }).axe.run(document, { resultTypes: ['violations'] });
      const list = found.violations.map((v): Found => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
      // An entrance that began during the scan may not have sent its animationstart yet: one
      // still unfinished at the end means the same.
      const unsettled = document.getAnimations()
        .some((a) => a.effect?.getComputedTiming().iterations !== Infinity && a.playState !== 'finished');
      return { found: list, moved: moved || unsettled };
    } finally {
      document.removeEventListener('animationstart', started, true);
    }
  });
  if (options.fakeClock) {
    // axe waits on timers of its own; under the test's clock, time moves on in
    // small steps until it is done, far less than any of the page's own delays.
    let done = false;
    run.then(() => (done = true), () => (done = true));
    while (!done) await page.clock.runFor(1);
  }
  return run;
}
