import { useEffect, useRef, type KeyboardEvent, type RefObject } from 'react';
import { trapTab } from '../keyboard/focusTrap';

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), select:not([disabled]), [tabindex]';

/** The controls Tab reaches inside `root`, in document order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

/** Focus moves into a modal dialog when it opens, and back to whatever had it
 *  before when it closes. The opener is kept in a ref, so that a second run of
 *  the effect (React's development checks) does not mistake the dialog's own
 *  control for it. */
export function useDialogFocus(dialog: RefObject<HTMLElement | null>): void {
  const opener = useRef<Element | null>(null);
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    if (!root.contains(document.activeElement)) {
      opener.current = document.activeElement;
      (tabbables(root)[0] ?? root).focus();
    }
    return () => {
      const back = opener.current;
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, [dialog, opener]);
}

/** Keeps Tab and Shift+Tab among the dialog's own controls. */
export function keepTabInside(event: KeyboardEvent<HTMLElement>): void {
  if (event.key !== 'Tab') return;
  const items = tabbables(event.currentTarget);
  const current = items.indexOf(document.activeElement as HTMLElement);
  // Focus on something inside that is not in the list (a scrolling box the
  // browser made focusable) moves on as the browser sees fit.
  if (current < 0 && document.activeElement !== event.currentTarget && event.currentTarget.contains(document.activeElement)) return;
  const move = trapTab(items.length, current, event.shiftKey);
  if (move === null) return;
  event.preventDefault();
  if (move === 'stay') event.currentTarget.focus();
  else items[move].focus();
}

/** A popover that closes with focus inside takes that focus with it; it then
 *  goes back to the button that opened the popover. Focus the user moved
 *  elsewhere stays where it is. */
export function useReturnFocus(open: boolean, trigger: RefObject<HTMLElement | null>): void {
  const wasOpen = useRef(open);
  useEffect(() => {
    const closed = wasOpen.current && !open;
    wasOpen.current = open;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (closed && lost) trigger.current?.focus();
  }, [open, trigger, wasOpen]);
}
