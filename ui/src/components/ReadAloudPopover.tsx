import { toggleReadAloud, type Selection } from '../flows/editor';
import { rateLabel } from '../state/labels';
import { RATE_MAX, RATE_MIN } from '../state/rules';
import type { Gender } from '../state/types';
import { CrossIcon, SpeakerIcon } from './icons';
import { usePage } from './page';
import { PanelPopover, usePopover } from './popovers';

export const EDITOR_ID = 'transcription-textarea';

function editorSelection(): Selection {
  const editor = document.getElementById(EDITOR_ID);
  if (!(editor instanceof HTMLTextAreaElement)) return null;
  return { start: editor.selectionStart, end: editor.selectionEnd };
}

function GenderButton({ gender, label }: { gender: Gender; label: string }) {
  const { state, dispatch } = usePage();
  const chosen = state.ttsGender === gender;
  return (
    <button
      type="button"
      aria-pressed={chosen}
      onClick={() => dispatch({ type: 'ttsGenderChosen', gender })}
      className={`flex-1 rounded-lg border px-2 py-1 text-center font-semibold transition-colors ${
        chosen
          ? 'border-brand-500 bg-brand-500/10 text-brand-600 dark:text-brand-400'
          : 'border-slate-200 bg-slate-50 text-slate-600 dark:border-slate-700 dark:bg-slate-800 dark:text-slate-300'
      }`}
    >
      {label}
    </button>
  );
}

function VoiceControls() {
  const { state, dispatch, deps } = usePage();
  return (
    <>
      <div className="flex flex-col gap-1.5">
        <span className="text-micro font-bold tracking-wider text-slate-500 dark:text-slate-400 uppercase">Rorev Gender</span>
        <div className="flex gap-2">
          <GenderButton gender="female" label="Female" />
          <GenderButton gender="male" label="Male" />
        </div>
      </div>
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between text-micro font-bold tracking-wider text-slate-500 dark:text-slate-400 uppercase">
          <span>Reading Speed</span>
          <span className="font-black text-brand-600 dark:text-brand-400" data-testid="rate-label">{rateLabel(state.ttsRate)}</span>
        </div>
        <input
          type="range"
          aria-label="Reading Speed"
          min={RATE_MIN}
          max={RATE_MAX}
          step={0.1}
          value={state.ttsRate}
          onChange={(e) => dispatch({ type: 'ttsRateChanged', rate: Number(e.target.value) })}
          className="rate-slider w-full bg-slate-200 dark:bg-slate-800"
        />
      </div>
      <hr className="border-slate-100 dark:border-slate-800" />
      <p className="text-micro text-slate-500 dark:text-slate-400 italic">Tip: Highlight text or place cursor to read from a specific point.</p>
      <button
        type="button"
        onClick={() => void toggleReadAloud(deps, editorSelection())}
        className={`w-full rounded-xl py-2 text-center font-bold text-white transition-colors ${
          state.activity.speaking ? 'bg-rose-600 hover:bg-rose-700' : 'bg-brand-600 hover:bg-brand-500'
        }`}
      >
        {state.activity.speaking ? 'Stop Speaking' : 'Read Text Aloud'}
      </button>
    </>
  );
}

function InstallNotice() {
  return (
    <>
      <div className="flex flex-col gap-2 rounded-lg border border-amber-500/20 bg-amber-500/10 p-3 text-micro leading-relaxed text-amber-700 dark:text-amber-400">
        <strong>{'\u26A0\uFE0F'} Synthesizer Engine Offline</strong>
        <p>
          Native voice synthesis (<code className="font-mono">spd-say</code> or <code className="font-mono">espeak</code>)
          was not found on your system.
        </p>
        <p className="font-semibold">To enable reading aloud, run:</p>
        <code className="block rounded border border-slate-200 bg-white p-1.5 font-mono text-nano text-slate-800 select-text dark:border-slate-800 dark:bg-slate-950 dark:text-slate-200">
          sudo apt install speech-dispatcher espeak
        </code>
      </div>
      <button
        type="button"
        disabled
        className="w-full cursor-not-allowed rounded-xl border border-slate-200 bg-slate-100 py-2 text-micro font-bold text-slate-400 dark:border-slate-800 dark:bg-slate-800/50 dark:text-slate-600"
      >
        Read Aloud Disabled
      </button>
    </>
  );
}

export function ReadAloudControl() {
  const { state, dispatch } = usePage();
  const { open, trigger, toggle } = usePopover('tts');
  const lit = open || state.activity.speaking;
  return (
    <div className="relative">
      <button
        ref={trigger}
        type="button"
        title="Read Aloud Options"
        aria-label="Read Aloud Options"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={toggle}
        className={`rounded-xl p-2 transition-colors ${
          lit
            ? 'bg-brand-500/10 text-brand-600 dark:bg-brand-500/20 dark:text-brand-400'
            : 'text-slate-500 hover:bg-slate-100 dark:text-slate-400 dark:hover:bg-slate-800'
        }`}
      >
        <SpeakerIcon size={16} className={state.activity.speaking ? 'animate-pulse' : ''} />
      </button>
      {open && (
        <PanelPopover label="TTS Configuration" className="top-12 left-0 flex w-64 flex-col gap-3 p-4">
          <div className="flex items-center justify-between border-b border-slate-100 pb-1.5 dark:border-slate-800">
            <span className="flex items-center gap-1.5 font-bold text-slate-800 dark:text-white">
              <SpeakerIcon size={13} className="text-brand-500" />
              TTS Configuration
            </span>
            <button
              type="button"
              aria-label="Close"
              onClick={() => dispatch({ type: 'popoverClosed' })}
              className="text-slate-500 dark:text-slate-400 transition-colors hover:text-slate-600 dark:hover:text-white"
            >
              <CrossIcon size={14} />
            </button>
          </div>
          {state.ttsAvailable ? <VoiceControls /> : <InstallNotice />}
        </PanelPopover>
      )}
    </div>
  );
}
