import qrCode from '../assets/support.png';
import { copyUpiId } from '../flows/donation';
import { openDialog } from '../state/rules';
import { PrimaryButton } from './controls';
import { CornerClose, Dialog, DialogTitle } from './Dialog';
import { usePage } from './page';

export function SupportDialog() {
  const { state, dispatch, deps, settings } = usePage();
  if (!openDialog(state, 'support')) return null;
  const close = () => dispatch({ type: 'supportClosed' });
  return (
    <Dialog id="support" label="Support Lumaro Rorev" layer="z-60" widthClass="max-w-support">
      <CornerClose onPress={close} />
      <div className="flex flex-col gap-1">
        <DialogTitle>Support Lumaro Rorev</DialogTitle>
        <p className="text-xs text-slate-500 dark:text-slate-400">If you like this software, support the project using UPI or PayPal:</p>
      </div>
      <div className="self-center rounded-xl border border-slate-200 bg-white p-1.5 dark:border-slate-800">
        <img src={qrCode} alt="Payment QR Code" className="h-45 w-45 rounded-lg object-contain" draggable={false} />
      </div>
      <div className="flex flex-col gap-2 rounded-xl border border-slate-200 bg-slate-50 p-3 text-xs dark:border-slate-900 dark:bg-slate-950">
        <div>
          <div className="text-nano font-bold text-slate-500 dark:text-slate-400 uppercase">UPI ID</div>
          <div className="font-bold text-slate-800 dark:text-slate-200">{settings.upiId}</div>
        </div>
        <hr className="border-slate-200 dark:border-slate-900" />
        <div className="min-w-0">
          <div className="text-nano font-bold text-slate-500 dark:text-slate-400 uppercase">PayPal Link</div>
          <div className="truncate font-bold text-brand-600 dark:text-brand-400">{settings.donationUrl}</div>
        </div>
      </div>
      <div className="flex justify-end gap-2">
        <button
          type="button"
          onClick={() => copyUpiId(deps, settings.upiId)}
          className="rounded-xl bg-slate-100 px-4 py-2 text-xs font-bold text-slate-700 transition-colors hover:bg-slate-200 dark:bg-slate-800 dark:text-white dark:hover:bg-slate-700"
        >
          Copy UPI ID
        </button>
        <PrimaryButton onPress={close}>Close</PrimaryButton>
      </div>
    </Dialog>
  );
}
