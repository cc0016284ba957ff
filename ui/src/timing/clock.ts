/** Seconds as hours, minutes, seconds and milliseconds ("01:02:03" + sep + "456").
 *  Hours take as many digits as they need past two, and are left out under an
 *  hour when not `alwaysHours` (as WebVTT cues have them); a negative or
 *  non-finite time counts as zero. */
export function clockText(seconds: number, separator: '.' | ',', alwaysHours = true): string {
  const ms = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds * 1000) : 0;
  const two = (n: number) => String(n).padStart(2, '0');
  const hours = Math.floor(ms / 3_600_000);
  const minutes = Math.floor(ms / 60_000) % 60;
  const secs = Math.floor(ms / 1000) % 60;
  const clock = `${two(minutes)}:${two(secs)}${separator}${String(ms % 1000).padStart(3, '0')}`;
  return alwaysHours || hours > 0 ? `${two(hours)}:${clock}` : clock;
}

/** How the timed view labels a segment: `[00:01:02.340 → 00:01:05.120]`. */
export function spanLabel(start: number, end: number): string {
  return `[${clockText(start, '.')} \u2192 ${clockText(end, '.')}]`;
}
