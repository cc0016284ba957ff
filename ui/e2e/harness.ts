import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const UI_DIR = resolve(__dirname, '..');
export const DIST_DIR = resolve(UI_DIR, '../dist');
export const SCREENSHOT_DIR = resolve(UI_DIR, '../build/ui-screenshots');
const CHROMIUM = '/usr/bin/chromium';

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

function newestChange(path: string): number {
  const info = statSync(path);
  if (!info.isDirectory()) return info.mtimeMs;
  return Math.max(info.mtimeMs, ...readdirSync(path).map((name) => newestChange(join(path, name))));
}

/** Builds the page unless dist/ already holds a build newer than every source.
 *  Asynchronous, so that the test runner stays responsive during the build. */
export async function ensureBuilt(): Promise<void> {
  const index = join(DIST_DIR, 'index.html');
  const sources = ['src', 'index.html', '.env', 'vite.config.ts', 'package-lock.json'].map((p) => join(UI_DIR, p));
  if (existsSync(index) && statSync(index).mtimeMs > Math.max(...sources.map(newestChange))) return;
  const build = spawn('npm', ['run', 'build'], { cwd: UI_DIR, stdio: 'inherit', env: { ...process.env, NODE_ENV: 'production' } });
  const code = await new Promise<number | null>((done, fail) => {
    build.on('error', fail);
    build.on('exit', done);
  });
  if (code !== 0) throw new Error(`npm run build failed with status ${code}`);
}

/** A stand-in for the host's bridge, for `addInitScript`: it records each call
 *  in `window.bridgeCalls` and answers a command with its fixed value in
 *  `answers`, or refuses one it does not know, as the native side does. */
export function installAnsweringBridge(answers: Record<string, unknown>): void {
  const calls: Array<[string, unknown]> = [];
  (window as unknown as { bridgeCalls: typeof calls }).bridgeCalls = calls;
  (window as unknown as { __LUMARO_BRIDGE__: unknown }).__LUMARO_BRIDGE__ = {
    invoke(name: string, args: unknown) {
      calls.push([name, args]);
      return name in answers ? Promise.resolve(answers[name]) : Promise.reject(`Command ${name} not found`);
    },
  };
}

/** Serves a built page on 127.0.0.1 the way the app does: unknown paths get the entry page. */
export async function serveDist(root: string): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) {
      file = join(root, 'index.html');
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch (error) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(error));
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export interface Session {
  context: BrowserContext;
  page: Page;
  close: () => Promise<void>;
}

/** A fresh Chromium profile per session, so no stored values leak between tests. */
export async function openSession(options: { width?: number; height?: number; dark?: boolean } = {}): Promise<Session> {
  const profile = mkdtempSync(join(tmpdir(), 'lumaro-ui-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: options.width ?? 1280, height: options.height ?? 820 },
    colorScheme: options.dark ? 'dark' : 'light',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Sends what the native side would: a `lumaro:<name>` event with its detail. */
export function sendNative(page: Page, name: string, detail: Record<string, unknown>): Promise<void> {
  return page.evaluate(([n, d]) => {
    window.dispatchEvent(new CustomEvent(`lumaro:${n}`, { detail: d }));
  }, [name, detail] as const);
}

/** Level reports ten a second for `ms` of the page's clock, all at one level. */
export async function sendLevels(page: Page, peakDb: number, ms: number): Promise<void> {
  for (let t = 0; t <= ms; t += 100) {
    if (t > 0) await page.clock.runFor(100);
    await sendNative(page, 'input-level', { rmsDb: peakDb - 6, peakDb });
  }
}
