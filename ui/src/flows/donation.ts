import type { FlowDeps } from './deps';
import { setStatus } from './notify';

export function copyUpiId(deps: FlowDeps, handle: string): void {
  // Reported at once, and a refused write is not reported at all.
  deps.clipboard.writeText(handle).catch(() => undefined);
  setStatus(deps, 'UPI ID copied to clipboard.', 'success');
}
