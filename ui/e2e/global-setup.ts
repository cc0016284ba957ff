import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';
import { DIST_DIR, ensureBuilt } from './harness';

declare module 'vitest' {
  export interface ProvidedContext {
    /** A private copy of the built page: a build started elsewhere empties dist/ while it runs. */
    pageDir: string;
  }
}

// Runs once in the main process before any browser test file.
export default async function setup(project: TestProject): Promise<() => void> {
  await ensureBuilt();
  const copy = mkdtempSync(join(tmpdir(), 'lumaro-page-'));
  cpSync(DIST_DIR, copy, { recursive: true });
  project.provide('pageDir', copy);
  return () => rmSync(copy, { recursive: true, force: true });
}
