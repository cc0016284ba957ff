import { startRecording, stopRecording } from '../flows/transcription';
import { ariaKeys } from '../keyboard/shortcuts';
import { formatElapsed } from '../state/labels';
import { MicIcon, SquareIcon } from './icons';
import { usePage } from './page';

export function ToolbarRecordButton() {
  const { state, deps } = usePage();
  const { recording, processing } = state.activity;
  const base = 'flex items-center gap-2 rounded-xl px-4 py-2 text-xs font-bold transition-colors';
  if (processing) {
    return (
      <button type="button" data-testid="toolbar-record" disabled className={`${base} cursor-not-allowed bg-slate-200 text-slate-500 dark:bg-slate-800 dark:text-slate-400`}>
        <span className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-gray-200 border-t-slate-500" />
        Processing...
      </button>
    );
  }
  if (recording) {
    return (
      <button type="button" data-testid="toolbar-record" aria-keyshortcuts={ariaKeys('toggleRecording')} onClick={() => void stopRecording(deps)} className={`${base} bg-rose-600 text-white hover:bg-rose-700`}>
        <SquareIcon size={14} />
        Stop {formatElapsed(recording.seconds)}
      </button>
    );
  }
  return (
    <button type="button" data-testid="toolbar-record" aria-keyshortcuts={ariaKeys('toggleRecording')} onClick={() => void startRecording(deps)} className={`${base} bg-orange-700 text-white`}>
      <MicIcon size={14} />
      Record
    </button>
  );
}

/** Never disabled: a new recording can start while the last one is still transcribed. */
export function FloatingRecordButton() {
  const { state, deps } = usePage();
  const { recording } = state.activity;
  const base = 'flex h-10 items-center gap-2 rounded-full px-4 text-xs font-bold text-white transition duration-150 hover:scale-105';
  if (recording) {
    return (
      <button
        type="button"
        data-testid="floating-record"
        aria-keyshortcuts={ariaKeys('toggleRecording')}
        title="Stop Recording"
        onClick={() => void stopRecording(deps)}
        className={`${base} animate-pulse bg-rose-600 hover:bg-rose-700`}
      >
        <SquareIcon size={13} fill="white" />
        Stop {formatElapsed(recording.seconds)}
      </button>
    );
  }
  return (
    <button
      type="button"
      data-testid="floating-record"
      title="Start Rorev Recording"
      onClick={() => void startRecording(deps)}
      className={`${base} bg-orange-700 hover:bg-orange-800`}
    >
      <MicIcon size={14} />
      Record
    </button>
  );
}
