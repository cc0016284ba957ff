import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { expect, test } from 'vitest';

const asset = (name: string) => PNG.sync.read(readFileSync(resolve(__dirname, '../src/assets', name)));

test.each([
  { name: 'mic.png', size: 290 },
  { name: 'support.png', size: 340 },
])('$name is $size x $size', ({ name, size }) => {
  const png = asset(name);
  expect([png.width, png.height]).toEqual([size, size]);
});

test('the payment QR code scans to a UPI payment for the configured handle', () => {
  const png = asset('support.png');
  const handle = /^VITE_UPI_ID=(.*)$/m.exec(readFileSync(resolve(__dirname, '../.env'), 'utf8'))?.[1];
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  expect(code?.data).toBe(`upi://pay?pa=${handle}&pn=Lumaro%20Rorev&cu=INR`);
});
