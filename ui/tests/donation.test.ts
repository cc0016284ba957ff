import { expect, test } from 'vitest';
import { copyUpiId } from '../src/flows/donation';
import { flowSetup, settle } from './support';

test('Copy UPI ID reports at once, even when the write is refused', async () => {
  const { deps, state, clipboard } = flowSetup();
  clipboard.refuse = true;
  copyUpiId(deps, 'someone@bank');
  expect(clipboard.writeText).toHaveBeenCalledWith('someone@bank');
  expect(state().status).toEqual({ text: 'UPI ID copied to clipboard.', type: 'success' });
  await settle();
  expect(state().toast).toBeNull();
});
