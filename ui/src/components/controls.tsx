import type { ReactNode } from 'react';
import { CheckIcon, ChevronRightIcon } from './icons';

export function Popover({ className, children, label }: { className: string; children: ReactNode; label: string }) {
  return (
    <div
      role="menu"
      aria-label={label}
      className={`absolute z-30 rounded-xl border border-slate-200 bg-white text-xs shadow-xl dark:border-slate-800 dark:bg-slate-900 ${className}`}
    >
      {children}
    </div>
  );
}

export function OptionRow({ chosen, onChoose, children }: { chosen: boolean; onChoose: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={chosen}
      onClick={onChoose}
      className={`flex w-full items-center justify-between gap-2 rounded-lg px-2 py-1.5 text-left transition-colors hover:bg-slate-100 dark:hover:bg-slate-800 ${
        chosen ? 'bg-brand-500/10 font-bold text-brand-600 dark:text-brand-400' : 'text-slate-700 dark:text-slate-300'
      }`}
    >
      <span className="truncate">{children}</span>
      {chosen && <CheckIcon size={12} className="shrink-0" />}
    </button>
  );
}

export function Chevron({ open }: { open: boolean }) {
  return (
    <ChevronRightIcon
      size={11}
      className={`shrink-0 transition-transform duration-150 ${open ? 'rotate-90' : ''}`}
    />
  );
}

export function SelectorButton({ open, onPress, children, label }: {
  open: boolean; onPress: () => void; children: ReactNode; label: string;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      aria-expanded={open}
      onClick={onPress}
      className="flex items-center gap-1.5 rounded-lg border border-gray-200 bg-white px-2.5 py-1 text-xs font-bold text-slate-700 transition-colors hover:bg-slate-50 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-200 dark:hover:bg-slate-800"
    >
      {children}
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

export function SectionHeading({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <h2 className="flex items-center gap-1.5 text-xs font-black tracking-wider text-slate-500 uppercase dark:text-slate-400">
      {icon}
      {children}
    </h2>
  );
}
