import { useEffect, useRef, type ReactNode } from 'react';
import { clearTranscript, copyTranscript, typeText } from '../flows/editor';
import { ariaKeys } from '../keyboard/shortcuts';
import { Switch } from './controls';
import { CopyIcon, TrashIcon } from './icons';
import { JobPanel } from './JobPanel';
import { usePage } from './page';
import { LiveTextPanel } from './LiveText';
import { EDITOR_ID } from './ReadAloudPopover';
import { FloatingRecordButton } from './RecordButtons';
import { SuspectPassages } from './SuspectPassages';
import { TimedView } from './TimedView';

const EDITOR_LABEL_ID = 'transcription-label';

function RoundButton({ title, onPress, keys, danger = false, children }: {
  title: string; onPress: () => void; keys?: string; danger?: boolean; children: ReactNode;
}) {
  const hover = danger
    ? 'hover:bg-rose-100 hover:text-rose-600 dark:hover:bg-rose-950/30 dark:hover:text-rose-400'
    : 'hover:bg-slate-200 dark:hover:bg-slate-700';
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-keyshortcuts={keys}
      onClick={onPress}
      className={`flex h-9 w-9 items-center justify-center rounded-full bg-slate-100 text-slate-700 transition duration-150 hover:scale-105 dark:bg-slate-800 dark:text-slate-200 ${hover}`}
    >
      {children}
    </button>
  );
}

function FloatingBar() {
  const { deps } = usePage();
  return (
    <div className="absolute right-4 bottom-4 flex items-center gap-2 rounded-full border border-slate-200/60 bg-white/90 p-1.5 shadow-lg backdrop-blur-md transition-shadow hover:shadow-xl dark:border-slate-800/70 dark:bg-slate-900/90">
      <RoundButton title="Copy Transcription" keys={ariaKeys('copyAll')} onPress={() => void copyTranscript(deps)}>
        <CopyIcon size={15} />
      </RoundButton>
      <FloatingRecordButton />
      <RoundButton title="Delete/Clear Transcript" danger onPress={() => clearTranscript(deps)}>
        <TrashIcon size={15} />
      </RoundButton>
    </div>
  );
}

export function EditorCard() {
  const { state, deps, dispatch } = usePage();
  const area = useRef<HTMLTextAreaElement>(null);

  // After the page itself replaces the text the caret goes to the end, which
  // is where a following read-aloud would start.
  useEffect(() => {
    const el = area.current;
    if (!el || state.caretToEndRequests === 0) return;
    el.setSelectionRange(el.value.length, el.value.length);
    el.scrollTop = el.scrollHeight;
  }, [state.caretToEndRequests]);

  // A timed line picks its text in the editor; focusing after the selection
  // scrolls the editor to it.
  const pick = (from: number, to: number) => {
    const el = area.current;
    if (!el) return;
    el.setSelectionRange(from, to);
    el.blur();
    el.focus();
  };

  return (
    <div className="relative flex min-h-0 flex-1 flex-col overflow-hidden rounded-2xl border border-slate-200 bg-white dark:border-slate-900 dark:bg-slate-900/10">
      <div className="flex items-center justify-between border-b border-slate-200 bg-slate-100/50 p-3 text-xs text-slate-500 dark:border-slate-900 dark:bg-slate-900/40 dark:text-slate-400">
        <span id={EDITOR_LABEL_ID} className="text-micro font-bold tracking-wider uppercase">Transcription log</span>
        <span className="flex items-center gap-4">
          <span className="flex items-center gap-2">
            <span aria-hidden="true">Timestamps</span>
            <Switch label="Timestamps" on={state.showTimestamps} onToggle={() => dispatch({ type: 'timestampsToggled' })} />
          </span>
          <span data-testid="char-count">Characters: {state.transcript.length}</span>
        </span>
      </div>
      <LiveTextPanel />
      <JobPanel />
      <SuspectPassages />
      {state.showTimestamps && <TimedView onPick={pick} />}
      <textarea
        id={EDITOR_ID}
        ref={area}
        aria-labelledby={EDITOR_LABEL_ID}
        value={state.transcript}
        onChange={(e) => typeText(deps, e.target.value)}
        placeholder="Start transcription..."
        spellCheck={false}
        wrap={state.wordWrap ? 'soft' : 'off'}
        style={{ fontSize: `${state.fontSize}px` }}
        className={`min-h-0 flex-1 resize-none bg-transparent p-5 pb-20 scroll-pb-20 leading-relaxed text-slate-900 -outline-offset-2 select-text placeholder:text-gray-400 dark:text-slate-200 ${
          state.wordWrap ? 'whitespace-pre-wrap' : 'overflow-x-auto whitespace-pre'
        }`}
      />
      <FloatingBar />
    </div>
  );
}
