import { useId, type KeyboardEvent, type ReactNode, type Ref } from 'react';
import { ChevronRightIcon } from './icons';

export function Chevron({ open }: { open: boolean }) {
  return (
    <ChevronRightIcon
      size={11}
      className={`shrink-0 transition-transform duration-150 ${open ? 'rotate-90' : ''}`}
    />
  );
}

/** Named by its visible label (`labelId`) and the value it shows, so that what
 *  is read out and what is seen agree. */
export function SelectorButton({ open, onPress, onKeyDown, buttonRef, children, labelId }: {
  open: boolean; onPress: () => void; onKeyDown: (e: KeyboardEvent) => void; buttonRef: Ref<HTMLButtonElement>;
  children: ReactNode; labelId: string;
}) {
  const valueId = useId();
  return (
    <button
      ref={buttonRef}
      type="button"
      aria-labelledby={`${labelId} ${valueId}`}
      aria-haspopup="menu"
      aria-expanded={open}
      onClick={onPress}
      onKeyDown={onKeyDown}
      className="flex items-center gap-1.5 rounded-lg border border-gray-200 bg-white px-2.5 py-1 text-xs font-bold text-slate-700 transition-colors hover:bg-slate-50 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-200 dark:hover:bg-slate-800"
    >
      <span id={valueId}>{children}</span>
      <Chevron open={open} />
    </button>
  );
}

export function Switch({ on, onToggle, label }: { on: boolean; onToggle: () => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={onToggle}
      className={`relative h-5 w-9 shrink-0 rounded-full transition-colors duration-200 ease-in-out ${on ? 'bg-orange-600' : 'bg-slate-200'}`}
    >
      <span
        className={`absolute top-0.5 left-0.5 h-4 w-4 rounded-full bg-white shadow transition-transform duration-200 ease-in-out ${on ? 'translate-x-4' : ''}`}
      />
    </button>
  );
}

export function PrimaryButton({ onPress, children, semibold = false }: {
  onPress: () => void; children: ReactNode; semibold?: boolean;
}) {
  return (
    <button
      type="button"
      onClick={onPress}
      className={`rounded-xl bg-brand-600 px-4 py-2 text-xs text-white transition-colors hover:bg-brand-500 ${semibold ? 'font-semibold' : 'font-bold'}`}
    >
      {children}
    </button>
  );
}

export function SectionHeading({ icon, id, children }: { icon: ReactNode; id?: string; children: ReactNode }) {
  return (
    <h2 id={id} className="flex items-center gap-1.5 text-xs font-black tracking-wider text-slate-500 uppercase dark:text-slate-400">
      {icon}
      {children}
    </h2>
  );
}
