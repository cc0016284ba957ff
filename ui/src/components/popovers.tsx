import { useEffect, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { firstMenuFocus, menuMove } from '../keyboard/menu';
import type { PopoverId } from '../state/types';
import { useReturnFocus } from './focus';
import { CheckIcon } from './icons';
import { usePage } from './page';

const FRAME = 'absolute z-30 rounded-xl border border-slate-200 bg-white text-xs shadow-xl dark:border-slate-800 dark:bg-slate-900';

/** One popover's open state, its trigger, and focus going back there on close. */
export function usePopover(id: PopoverId) {
  const { state, dispatch } = usePage();
  const open = state.openPopover === id;
  const trigger = useRef<HTMLButtonElement>(null);
  useReturnFocus(open, trigger);
  const toggle = () => dispatch({ type: 'popoverToggled', id });
  /** The arrow keys open a closed menu from its button, as Enter and Space do. */
  const onTriggerKey = (e: KeyboardEvent) => {
    if (open || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
    e.preventDefault();
    toggle();
  };
  return { open, trigger, toggle, onTriggerKey };
}

function menuItems(root: HTMLElement | null): HTMLElement[] {
  return root ? [...root.querySelectorAll<HTMLElement>('[role=menuitemradio]')] : [];
}

/** A list of choices after the WAI-ARIA menu pattern: focus starts on the chosen
 *  item, the arrows, Home and End move it, Escape and Tab close the menu. */
export function MenuPopover({ className, children, label }: { className: string; children: ReactNode; label: string }) {
  const { dispatch } = usePage();
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const items = menuItems(menu.current);
    items[firstMenuFocus(items.map((i) => i.getAttribute('aria-checked') === 'true'))]?.focus();
  }, [menu]);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = menuItems(e.currentTarget);
    const move = menuMove(e.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (move === null) return;
    e.preventDefault();
    if (move === 'close') dispatch({ type: 'popoverClosed' });
    else items[move.focus].focus();
  };
  return (
    <div ref={menu} role="menu" aria-label={label} onKeyDown={onKeyDown} className={`${FRAME} ${className}`}>
      {children}
    </div>
  );
}

/** A popover of mixed controls: a non-modal dialog that takes focus when it
 *  opens and closes on Escape. */
export function PanelPopover({ className, children, label }: { className: string; children: ReactNode; label: string }) {
  const { dispatch } = usePage();
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => panel.current?.focus(), [panel]);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    dispatch({ type: 'popoverClosed' });
  };
  return (
    <div ref={panel} role="dialog" aria-label={label} tabIndex={-1} onKeyDown={onKeyDown} className={`${FRAME} ${className}`}>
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
      tabIndex={-1}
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
