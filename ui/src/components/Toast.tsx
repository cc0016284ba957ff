import { AlertCircleIcon, CheckIcon } from './icons';
import { usePage } from './page';

export function Toast() {
  const { state } = usePage();
  const toast = state.toast;
  if (!toast) return null;
  const success = toast.type === 'success';
  return (
    <div className="pointer-events-none fixed inset-x-0 top-6 z-80 flex justify-center">
      <div
        key={toast.id}
        role="alert"
        data-toast-type={toast.type}
        className={`flex animate-toast-in items-center gap-2 rounded-full border px-4 py-2.5 text-xs font-semibold shadow-lg backdrop-blur-md ${
          success
            ? 'border-emerald-500/30 bg-emerald-500/10 text-emerald-700 dark:bg-emerald-500/20'
            : 'border-rose-500/30 bg-rose-500/10 text-rose-700 dark:bg-rose-500/20'
        }`}
      >
        {success ? <CheckIcon size={14} strokeWidth={3} /> : <AlertCircleIcon size={14} />}
        <span>{toast.message}</span>
      </div>
    </div>
  );
}
