import type { StatusType, ToastType } from '../state/types';
import type { FlowDeps } from './deps';

// How a flow tells the user: the status line, a toast, or the message dialog.

export function setStatus(deps: FlowDeps, text: string, status: StatusType): void {
  deps.store.dispatch({ type: 'statusSet', text, status });
}

export function showToast(deps: FlowDeps, message: string, toast: ToastType = 'success'): void {
  deps.store.dispatch({ type: 'toastShown', message, toast });
}

export function showMessage(deps: FlowDeps, title: string, message: string): void {
  deps.store.dispatch({ type: 'messageShown', title, message });
}

/** Failures reach the page as the bridge's message string; anything else is
 *  shown by plain string conversion. */
export function failureText(failure: unknown): string {
  return String(failure);
}
