import type { ReactNode } from 'react';
import { CrossIcon } from './icons';

/** The shared frame: backdrop presses do nothing, only the dialog's own buttons close it. */
export function Dialog({ label, layer, widthClass, children }: {
  label: string; layer: string; widthClass: string; children: ReactNode;
}) {
  return (
    <div className={`fixed inset-0 flex items-center justify-center bg-slate-900/60 p-4 backdrop-blur-xs dark:bg-black/70 ${layer}`}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`relative flex max-h-full w-full flex-col gap-4 overflow-y-auto rounded-2xl border border-slate-200 bg-white p-6 shadow-2xl dark:border-slate-800 dark:bg-slate-900 ${widthClass}`}
      >
        {children}
      </div>
    </div>
  );
}

export function CornerClose({ onPress }: { onPress: () => void }) {
  return (
    <button
      type="button"
      aria-label="Close"
      onClick={onPress}
      className="absolute top-4 right-4 rounded-lg p-1 text-slate-400 transition-colors hover:bg-slate-100 hover:text-slate-700 dark:hover:bg-slate-800 dark:hover:text-white"
    >
      <CrossIcon size={16} />
    </button>
  );
}

export function DialogTitle({ children }: { children: ReactNode }) {
  return <h2 className="flex items-center gap-2 text-base font-black text-slate-900 dark:text-white">{children}</h2>;
}
