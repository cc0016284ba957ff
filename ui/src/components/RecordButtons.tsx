import { startRecording, stopRecording } from '../flows/transcription';
import { ariaKeys } from '../keyboard/shortcuts';
import { computerSoundNote, deviceLabel, formatElapsed, meterReading, METER_MAX_DB, METER_MIN_DB, noSoundHint } from '../state/labels';
import { MicIcon, SquareIcon } from './icons';
import { usePage } from './page';

export function ToolbarRecordButton() {
  const { state, deps } = usePage();
  const { recording, starting, processing } = state.activity;
  const base = 'flex items-center gap-2 rounded-xl px-4 py-2 text-xs font-bold transition-colors';
  // Marked disabled rather than disabled outright, so that a keyboard user
  // who stopped the recording with it keeps focus there.
  if (processing) {
    return (
      <button type="button" data-testid="toolbar-record" aria-disabled="true" className={`${base} cursor-not-allowed bg-slate-200 text-slate-500 dark:bg-slate-800 dark:text-slate-400`}>
        <span className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-gray-200 border-t-slate-500" />
        Processing...
      </button>
    );
  }
  if (starting) {
    return (
      <button type="button" data-testid="toolbar-record" aria-disabled="true" className={`${base} cursor-not-allowed bg-slate-200 text-slate-500 dark:bg-slate-800 dark:text-slate-400`}>
        <MicIcon size={14} />
        Starting…
      </button>
    );
  }
  if (recording) {
    const note = computerSoundNote(state.selectedDevice, state.devices);
    return (
      <button type="button" data-testid="toolbar-record" aria-keyshortcuts={ariaKeys('toggleRecording')} onClick={() => void stopRecording(deps)} className={`${base} bg-rose-600 text-white hover:bg-rose-700`}>
        <SquareIcon size={14} />
        Stop {formatElapsed(recording.seconds)}
        {note && <span data-testid="computer-sound-note" className="font-normal">· {note}</span>}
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

/** Not disabled while a transcription runs: a new recording can start meanwhile.
 *  Marked disabled only while the recorder starts, against a second start. */
export function FloatingRecordButton() {
  const { state, deps } = usePage();
  const { recording, starting } = state.activity;
  const base = 'flex h-10 items-center gap-2 rounded-full px-4 text-xs font-bold text-white transition duration-150 hover:scale-105';
  if (recording) {
    return (
      <button
        type="button"
        data-testid="floating-record"
        aria-keyshortcuts={ariaKeys('toggleRecording')}
        title="Stop Recording"
        onClick={() => void stopRecording(deps)}
        className={`${base} animate-ring-pulse bg-rose-600 hover:bg-rose-700`}
      >
        <SquareIcon size={13} fill="white" />
        Stop {formatElapsed(recording.seconds)}
      </button>
    );
  }
  if (starting) {
    return (
      <button type="button" data-testid="floating-record" aria-disabled="true" title="Starting the recorder" className={`${base} cursor-not-allowed bg-slate-500`}>
        <MicIcon size={14} />
        Starting…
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

/** Beside the clock while the recorder reports levels: the average as a bar,
 *  the peak as a tick. */
export function InputLevelMeter() {
  const { state } = usePage();
  const level = state.inputLevel;
  if (!state.activity.recording || !level) return null;
  const rms = meterReading(level.rmsDb);
  const peak = meterReading(level.peakDb);
  return (
    <div
      role="meter"
      aria-label="Input level"
      aria-valuemin={METER_MIN_DB}
      aria-valuemax={METER_MAX_DB}
      aria-valuenow={rms.value}
      aria-valuetext={`${rms.value} dBFS`}
      data-testid="input-level"
      className="relative h-2 w-20 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800"
    >
      <div className={`h-full ${level.silent ? 'bg-amber-500' : 'bg-emerald-500'}`} style={{ width: `${rms.percent}%` }} />
      <div className="absolute top-0 h-full w-0.5 bg-slate-700 dark:bg-slate-300" style={{ left: `min(${peak.percent}%, calc(100% - 2px))` }} />
    </div>
  );
}

/** The region is always there, so that the hint is read out when it appears. */
export function NoSoundHint() {
  const { state } = usePage();
  const shown = state.activity.recording !== null && state.inputLevel?.silent === true;
  return (
    <div role="status" aria-live="polite">
      {shown && (
        <p data-testid="no-sound-hint" className="border-b border-amber-500/20 bg-amber-500/10 px-6 py-1.5 text-xs font-semibold text-amber-700 dark:text-amber-400">
          {noSoundHint(deviceLabel(state.selectedDevice, state.devices))}
        </p>
      )}
    </div>
  );
}
