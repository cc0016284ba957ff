import { ensureBuilt } from './harness';

// Runs once in the main process before any browser test file.
export default async function setup(): Promise<void> {
  await ensureBuilt();
}
