import { afterEach, expect, test } from 'vitest';
import { isNativeBridgePresent } from '../src/core/native';

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

test('the bridge is looked for anew on every call', () => {
  expect(isNativeBridgePresent()).toBe(false);
  (globalThis as { window?: unknown }).window = {};
  expect(isNativeBridgePresent()).toBe(false);
  (globalThis as { window?: unknown }).window = { __LUMARO_BRIDGE__: { invoke: () => Promise.resolve(null) } };
  expect(isNativeBridgePresent()).toBe(true);
});
