// Tab inside a modal dialog goes round its own controls and never reaches the
// page behind it.

/** Which of `count` tabbable controls Tab (or Shift+Tab) moves to from `current`
 *  (-1 when focus is on none of them). null leaves the move to the browser,
 *  which is right everywhere but at the two ends. */
export function trapTab(count: number, current: number, backwards: boolean): number | 'stay' | null {
  if (count === 0) return 'stay';
  if (current < 0) return backwards ? count - 1 : 0;
  if (!backwards && current === count - 1) return 0;
  if (backwards && current === 0) return count - 1;
  return null;
}
