import { openDialog } from '../state/rules';
import type { FlowDeps } from './deps';

let lastId = 0;

/** Shows a question with a confirming button and Cancel; resolves true only
 *  for the confirming button (Cancel and Escape say no). */
export function askConfirm(deps: FlowDeps, title: string, text: string, confirmLabel: string): Promise<boolean> {
  const id = ++lastId;
  return new Promise((resolve) => {
    const stop = deps.store.subscribe(() => {
      const answer = deps.store.getState().confirmAnswer;
      if (answer?.id === id) {
        stop();
        resolve(answer.yes);
      } else if (openDialog(deps.store.getState(), 'confirm')?.request.id !== id) {
        // Replaced by a later question: this one is a no.
        stop();
        resolve(false);
      }
    });
    deps.store.dispatch({ type: 'confirmAsked', request: { id, title, text, confirmLabel } });
  });
}

export function answerConfirm(deps: FlowDeps, id: number, yes: boolean): void {
  deps.store.dispatch({ type: 'confirmAnswered', id, yes });
}
