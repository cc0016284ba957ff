import { answerConfirm } from '../flows/confirm';
import { openDialog } from '../state/rules';
import { PrimaryButton } from './controls';
import { Dialog, DialogTitle } from './Dialog';
import { usePage } from './page';

const CONFIRM_TEXT_ID = 'confirm-dialog-text';

/** A question a flow waits on: its confirming button, or Cancel (Escape too). */
export function ConfirmDialog() {
  const { state, deps } = usePage();
  const request = openDialog(state, 'confirm')?.request;
  if (!request) return null;
  return (
    <Dialog id="confirm" label={request.title} describedBy={CONFIRM_TEXT_ID} layer="z-60" widthClass="max-w-message">
      <div className="flex flex-col gap-2">
        <DialogTitle>{request.title}</DialogTitle>
        <p id={CONFIRM_TEXT_ID} className="text-xs leading-relaxed break-words text-slate-600 select-text dark:text-slate-400" data-testid="confirm-text">
          {request.text}
        </p>
      </div>
      <div className="mt-2 flex justify-end gap-2">
        <button
          type="button"
          onClick={() => answerConfirm(deps, request.id, false)}
          className="rounded-xl border border-slate-200 px-4 py-2 text-xs font-bold text-slate-700 transition-colors hover:bg-slate-50 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800"
        >
          Cancel
        </button>
        <PrimaryButton onPress={() => answerConfirm(deps, request.id, true)}>{request.confirmLabel}</PrimaryButton>
      </div>
    </Dialog>
  );
}
