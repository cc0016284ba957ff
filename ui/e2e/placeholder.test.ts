import { existsSync } from 'node:fs';
import { expect, test } from 'vitest';

test('chromium is installed', () => {
  expect(existsSync('/usr/bin/chromium')).toBe(true);
});
