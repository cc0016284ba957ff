import { useRef, type ReactNode } from 'react';
import { topDialog } from '../state/rules';
import type { DialogId } from '../state/types';
import { keepTabInside, useDialogFocus } from './focus';
import { CrossIcon } from './icons';
import { usePage } from './page';

/** The shared frame: backdrop presses do nothing, only the dialog's own buttons
 *  and Escape close it. Focus stays inside while it is the top dialog; a dialog
 *  below another is inert. */
export function Dialog({ id, label, describedBy, layer, widthClass, children }: {
  id: DialogId; label: string; describedBy?: string; layer: string; widthClass: string; children: ReactNode;
}) {
  const { state } = usePage();
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box);
  return (
    <div inert={topDialog(state) !== id} className={`fixed inset-0 flex items-center justify-center bg-slate-900/60 p-4 backdrop-blur-xs dark:bg-black/70 ${layer}`}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-describedby={describedBy}
        tabIndex={-1}
        onKeyDown={keepTabInside}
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
      className="absolute top-4 right-4 rounded-lg p-1 text-slate-500 dark:text-slate-400 transition-colors hover:bg-slate-100 hover:text-slate-700 dark:hover:bg-slate-800 dark:hover:text-white"
    >
      <CrossIcon size={16} />
    </button>
  );
}

export function DialogTitle({ children }: { children: ReactNode }) {
  return <h2 className="flex items-center gap-2 text-base font-black text-slate-900 dark:text-white">{children}</h2>;
}
