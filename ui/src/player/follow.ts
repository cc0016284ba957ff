// Which segment and word the playback is in.

export interface Span {
  start: number;
  end: number;
}

/** The span being heard at `t`: the last that has begun, so a pause between
 *  two segments keeps the one just heard; -1 before the first or once the
 *  last has ended by more than `grace` seconds. */
export function spanAt(spans: readonly Span[], t: number, grace = 0.5): number {
  let found = -1;
  for (let i = 0; i < spans.length; i++) {
    if (spans[i].start <= t) found = i;
    else break;
  }
  if (found < 0) return -1;
  const last = found === spans.length - 1;
  return last && t > spans[found].end + grace ? -1 : found;
}

export const MIN_RATE = 0.5;
export const MAX_RATE = 2;
export const RATE_STEP = 0.25;

/** The next speed up or down, within 0.5× to 2×. */
export function stepRate(rate: number, direction: 1 | -1): number {
  const next = Math.round((rate + direction * RATE_STEP) / RATE_STEP) * RATE_STEP;
  return Math.min(MAX_RATE, Math.max(MIN_RATE, next));
}

/** A position as the player shows it: 1:05, 1:02:03. */
export function positionText(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(whole / 3600);
  const m = Math.floor(whole / 60) % 60;
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The same for a screen reader: "1 minute 5 seconds". */
export function spokenPosition(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const parts: string[] = [];
  const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  if (whole >= 3600) parts.push(unit(Math.floor(whole / 3600), 'hour'));
  if (whole >= 60) parts.push(unit(Math.floor(whole / 60) % 60, 'minute'));
  parts.push(unit(whole % 60, 'second'));
  return parts.join(' ');
}
