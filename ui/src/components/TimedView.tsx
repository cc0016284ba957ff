import { useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { menuMove } from '../keyboard/menu';
import { spanLabel } from '../timing/clock';
import { logLines } from '../timing/log';
import { suspectLabel } from '../timing/suspects';
import { WarningIcon } from './icons';
import { usePage } from './page';

export const TIMED_VIEW_LABEL = 'Timed transcription';

/** A suspect passage's mark: an icon and its reason in words, never a colour alone. */
export function SuspectBadge({ label }: { label: string }) {
  return (
    <span
      data-testid="suspect-mark"
      className="mr-1 inline-flex items-center gap-1 rounded border border-amber-600 px-1 font-semibold text-amber-800 dark:border-amber-400 dark:text-amber-400"
    >
      <WarningIcon size={12} aria-hidden="true" />
      {label}:
    </span>
  );
}

/** The log as timed lines. One Tab stop for the whole list: the arrows, Home
 *  and End move between lines, so a long log does not swallow the Tab key. */
export function TimedView({ onPick }: { onPick: (from: number, to: number) => void }) {
  const { state } = usePage();
  const lines = useMemo(() => logLines(state.transcript, state.timedLog), [state.transcript, state.timedLog]);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLOListElement>(null);
  const current = Math.min(active, Math.max(0, lines.length - 1));

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape' || e.key === 'Tab') return;
    const move = menuMove(e.key, current, lines.length);
    if (move === null || move === 'close') return;
    e.preventDefault();
    setActive(move.focus);
    list.current?.querySelectorAll<HTMLButtonElement>('button')[move.focus]?.focus();
  };

  if (lines.length === 0) {
    return <p className="border-b border-slate-200 p-3 text-xs text-slate-500 italic dark:border-slate-900 dark:text-slate-400">No text in the log yet.</p>;
  }
  return (
    <ol
      ref={list}
      aria-label={TIMED_VIEW_LABEL}
      data-testid="timed-view"
      onKeyDown={onKeyDown}
      className="max-h-2/5 shrink-0 overflow-y-auto border-b border-slate-200 p-2 text-xs dark:border-slate-900"
    >
      {lines.map((line, i) => (
        <li key={`${line.from}-${i}`}>
          {line.group !== undefined && (
            <p data-testid="timed-source" className="mt-1 px-2 text-micro font-bold text-slate-500 dark:text-slate-400">
              {line.group}
            </p>
          )}
          <button
            type="button"
            tabIndex={i === current ? 0 : -1}
            onClick={() => {
              setActive(i);
              onPick(line.from, line.to);
            }}
            className="w-full rounded-md px-2 py-1 text-left -outline-offset-2 hover:bg-slate-100 dark:hover:bg-slate-800"
          >
            {line.kind === 'timed' && (
              <span className="font-mono text-slate-600 dark:text-slate-400">{spanLabel(line.start, line.end)} </span>
            )}
            {line.kind === 'timed' && line.suspect && <SuspectBadge label={suspectLabel(line.suspect)} />}
            <span
              className={
                line.kind !== 'timed' ? 'text-slate-600 italic dark:text-slate-400'
                  : line.suspect?.action === 'dropped' ? 'text-slate-600 line-through dark:text-slate-400' : ''
              }
            >
              {line.text}
            </span>
          </button>
        </li>
      ))}
    </ol>
  );
}
