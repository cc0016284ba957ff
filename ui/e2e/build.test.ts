import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, test } from 'vitest';

const DIST_DIR = inject('pageDir');

test('dist holds the entry page and the five hashed assets the app embeds', () => {
  expect(readdirSync(DIST_DIR).sort()).toEqual(['assets', 'index.html']);
  const assets = readdirSync(join(DIST_DIR, 'assets')).sort();
  const patterns = [/^core-[\w-]{8}\.js$/, /^index-[\w-]{8}\.css$/, /^index-[\w-]{8}\.js$/, /^mic-[\w-]{8}\.png$/, /^support-[\w-]{8}\.png$/];
  expect(assets).toHaveLength(patterns.length);
  for (const pattern of patterns) expect(assets.filter((a) => pattern.test(a))).toHaveLength(1);

  const html = readFileSync(join(DIST_DIR, 'index.html'), 'utf8');
  const script = assets.find((a) => a.startsWith('index-') && a.endsWith('.js'));
  const style = assets.find((a) => a.endsWith('.css'));
  expect(html).toContain(`src="/assets/${script}"`);
  expect(html).toContain(`href="/assets/${style}"`);
  expect(html).toMatch(/<html[^>]*class="dark"/);
  const core = assets.find((a) => a.startsWith('core-'));
  expect(readFileSync(join(DIST_DIR, 'assets', script!), 'utf8')).toContain(`./${core}`);
});
