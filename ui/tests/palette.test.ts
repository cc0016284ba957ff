import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { expect, test } from 'vitest';

// The stylesheet replaces Tailwind's colours with its own list, so a class
// naming a shade outside that list builds to nothing: no error, just a
// control without its colour.

const SRC = resolve(__dirname, '../src');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const PALETTE = new Set(
  [...readFileSync(join(SRC, 'index.css'), 'utf8').matchAll(/--color-([a-z]+-\d+):/g)].map((m) => m[1]),
);

const COLOUR_CLASS = /(?<![\w-])(?:bg|text|border(?:-[xytrbl])?|ring|outline|fill|stroke|decoration|accent|caret|divide|placeholder|from|via|to|shadow)-([a-z]+-(?:50|[1-9]00|950))(?![\w-])/g;

function colourShades(text: string): string[] {
  return [...text.matchAll(COLOUR_CLASS)].map((m) => m[1]);
}

test.each([
  { text: 'bg-emerald-600 text-white', shades: ['emerald-600'] },
  { text: 'dark:hover:text-rose-300 border-b-slate-200', shades: ['rose-300', 'slate-200'] },
  { text: 'bg-slate-900/30 decoration-slate-400/60', shades: ['slate-900', 'slate-400'] },
  { text: 'translate-x-4 w-72.5 text-micro top-0.5', shades: [] },
])('the colour classes in "$text"', ({ text, shades }) => {
  expect(colourShades(text)).toEqual(shades);
});

test('every colour class in the page names a colour of the palette', () => {
  expect(PALETTE.size).toBeGreaterThan(20);
  const missing = sources(SRC).flatMap((file) =>
    colourShades(readFileSync(file, 'utf8'))
      .filter((shade) => !PALETTE.has(shade))
      .map((shade) => `${file.slice(SRC.length + 1)}: ${shade}`),
  );
  expect(missing).toEqual([]);
});
