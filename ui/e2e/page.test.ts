import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { SCREENSHOT_DIR, ensureBuilt, openSession, serveDist, type Session } from './harness';

let server: Awaited<ReturnType<typeof serveDist>>;
let session: Session | undefined;

beforeAll(async () => {
  ensureBuilt();
  server = await serveDist();
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
});
afterAll(() => server.close());
afterEach(async () => {
  await session?.close();
  session = undefined;
});

describe('start-up', () => {
  test('with no stored values the page writes the five keys and shows the devices', async () => {
    session = await openSession();
    const { page } = session;
    await page.goto(server.url);
    await page.getByText('Audio device scan complete.').waitFor();
    const stored = await page.evaluate(() => ({ ...localStorage }));
    expect(stored).toEqual({
      talvik_transcript: 'Ready. Select an audio file or click "Start Recording" to transcribe speech.',
      talvik_dark_theme: 'false',
      talvik_deleted_history: '[]',
      lumaro_voice_tts_gender: 'female',
      lumaro_voice_tts_rate: '1',
    });
    await page.screenshot({ path: join(SCREENSHOT_DIR, 'light.png') });
  });
});
