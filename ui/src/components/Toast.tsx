import { AlertCircleIcon, CheckIcon } from './icons';
import { usePage } from './page';

/** Both live regions are always there, so that what appears in them is read
 *  out: a success politely, an error at once. The pill is opaque, so its text
 *  keeps its contrast over whatever lies behind, a dialog's shade included. */
export function Toast() {
  const { state } = usePage();
  const toast = state.toast;
  const success = toast?.type === 'success';
  const pill = toast && (
    <div
      key={toast.id}
      data-testid="toast"
      data-toast-type={toast.type}
      className={`flex animate-toast-in items-center gap-2 rounded-full border px-4 py-2.5 text-xs font-semibold shadow-lg ${
        success
          ? 'border-emerald-500/30 bg-emerald-50 text-emerald-700 dark:bg-emerald-950 dark:text-emerald-400'
          : 'border-rose-500/30 bg-rose-50 text-rose-700 dark:bg-rose-950 dark:text-rose-400'
      }`}
    >
      {success ? <CheckIcon size={14} strokeWidth={3} /> : <AlertCircleIcon size={14} />}
      {/* A div: WebKit leaves a flex item span's text out of what screen readers get. */}
      <div>{toast.message}</div>
    </div>
  );
  return (
    <div className="pointer-events-none fixed inset-x-0 top-6 z-80 flex justify-center">
      <div role="status" aria-live="polite">{success && pill}</div>
      <div role="alert">{!success && pill}</div>
    </div>
  );
}
