import { afterEach, expect, test } from 'vitest';
import { onNativeEvent } from '../src/core/events';

type Global = { window?: unknown };
const g = globalThis as Global;

afterEach(() => {
  delete g.window;
});

test('a native event reaches its handler with its detail until unsubscribed', () => {
  const target = new EventTarget();
  g.window = target;
  const seen: unknown[] = [];
  const stop = onNativeEvent('speech-ended', (detail) => seen.push(detail));
  target.dispatchEvent(new CustomEvent('lumaro:speech-ended', { detail: { ok: false, message: 'espeak exited' } }));
  target.dispatchEvent(new CustomEvent('lumaro:input-level', { detail: { rmsDb: -20, peakDb: -3 } }));
  stop();
  target.dispatchEvent(new CustomEvent('lumaro:speech-ended', { detail: { ok: true, message: '' } }));
  expect(seen).toEqual([{ ok: false, message: 'espeak exited' }]);
});
