import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { menuMove } from '../keyboard/menu';
import { heardAt, playableBlocks, playFrom, reviewedBlock, type Heard } from '../player/review';
import { spanLabel } from '../timing/clock';
import { logLines, type LogLine } from '../timing/log';
import { suspectLabel } from '../timing/suspects';
import { WarningIcon } from './icons';
import { usePage } from './page';
import { usePlayerView } from './PlayerBar';

export const TIMED_VIEW_LABEL = 'Timed transcription';
export const EDIT_LINE_LABEL = 'Correct the line';

type TimedLine = Extract<LogLine, { kind: 'timed' }>;

/** A line's text, its words marked out when they carry timings, the one being heard in a <mark>. */
function LineText({ line, word, onWord }: { line: TimedLine; word: number; onWord: (start: number) => void }) {
  const words = line.words ?? [];
  if (words.length === 0 || words.map((w) => w.word.trim()).join(' ') !== line.text.replace(/\s+/g, ' ')) {
    return <span>{line.text}</span>;
  }
  return (
    <span>
      {words.map((w, i) => {
        const Tag = i === word ? 'mark' : 'span';
        return (
          <Tag
            key={i}
            data-word={i}
            onClick={(e) => {
              e.stopPropagation();
              onWord(w.start);
            }}
            className={i === word ? 'rounded-sm bg-orange-500/30 underline decoration-2 underline-offset-2 dark:text-white' : ''}
          >
            {i > 0 ? ' ' : ''}{w.word.trim()}
          </Tag>
        );
      })}
    </span>
  );
}

function LineEditor({ line, onDone }: { line: TimedLine; onDone: (text: string | null) => void }) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.select(), []);
  return (
    <input
      ref={input}
      aria-label={`${EDIT_LINE_LABEL} ${spanLabel(line.start, line.end)}`}
      defaultValue={line.text}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onDone(e.currentTarget.value);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          onDone(null);
        }
      }}
      onBlur={(e) => onDone(e.currentTarget.value)}
      className="w-full rounded-md border border-orange-500 bg-white px-2 py-1 text-xs dark:bg-slate-900"
    />
  );
}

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
 *  and End move between lines, so a long log does not swallow the Tab key.
 *  A click plays from the line (or word); F2 or a double click corrects it. */
export function TimedView({ onPick }: { onPick: (from: number, to: number) => void }) {
  const { state, dispatch, player } = usePage();
  const view = usePlayerView();
  const lines = useMemo(() => logLines(state.transcript, state.timedLog), [state.transcript, state.timedLog]);
  const blocks = useMemo(() => playableBlocks(state), [state]);
  const heard: Heard | null = heardAt(reviewedBlock(blocks, view), view);
  const [active, setActive] = useState(0);
  const [editing, setEditing] = useState<number | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const current = Math.min(active, Math.max(0, lines.length - 1));
  const heardLine = heard ? lines.findIndex((l) => l.kind === 'timed' && l.block === heard.block && l.segment === heard.segment) : -1;

  // The line being heard stays in view while following.
  useEffect(() => {
    if (heardLine < 0 || !view.follow || editing !== null) return;
    list.current?.querySelectorAll('li')[heardLine]?.scrollIntoView({ block: 'nearest' });
  }, [heardLine, view.follow, editing]);

  const focusLine = (i: number) => list.current?.querySelectorAll<HTMLButtonElement>('li > button')[i]?.focus();

  const playAt = (line: LogLine, seconds: number) => {
    if (line.kind !== 'timed') return;
    const block = blocks.find((b) => b.id === line.block);
    if (block) void playFrom(player, block, seconds);
  };

  const finishEdit = (i: number, text: string | null) => {
    const line = lines[i];
    setEditing(null);
    if (text !== null && line?.kind === 'timed') dispatch({ type: 'segmentCorrected', block: line.block, segment: line.segment, text });
    requestAnimationFrame(() => focusLine(i));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (editing !== null || e.key === 'Escape' || e.key === 'Tab') return;
    if (e.key === 'F2' && lines[current]?.kind === 'timed') {
      e.preventDefault();
      setEditing(current);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'z' && !e.shiftKey && state.corrections.length > 0) {
      e.preventDefault();
      dispatch({ type: 'correctionUndone' });
      return;
    }
    const move = menuMove(e.key, current, lines.length);
    if (move === null || move === 'close') return;
    e.preventDefault();
    setActive(move.focus);
    focusLine(move.focus);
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
      {lines.map((line, i) => {
        const isHeard = i === heardLine;
        return (
          <li key={`${line.from}-${i}`}>
            {line.group !== undefined && (
              <p data-testid="timed-source" className="mt-1 px-2 text-micro font-bold text-slate-500 dark:text-slate-400">
                {line.group}
              </p>
            )}
            {editing === i && line.kind === 'timed' ? (
              <LineEditor line={line} onDone={(text) => finishEdit(i, text)} />
            ) : (
              <button
                type="button"
                tabIndex={i === current ? 0 : -1}
                aria-current={isHeard ? 'true' : undefined}
                aria-keyshortcuts={line.kind === 'timed' ? 'F2' : undefined}
                data-heard={isHeard ? 'true' : undefined}
                onFocus={() => setActive(i)}
                onClick={() => {
                  setActive(i);
                  onPick(line.from, line.to);
                  if (line.kind === 'timed') playAt(line, line.start);
                }}
                onDoubleClick={() => {
                  if (line.kind === 'timed') setEditing(i);
                }}
                className={`w-full rounded-md border-l-4 px-2 py-1 text-left -outline-offset-2 hover:bg-slate-100 dark:hover:bg-slate-800 ${
                  isHeard ? 'border-orange-600 bg-orange-500/10 font-semibold' : 'border-transparent'
                }`}
              >
                {isHeard && <span aria-hidden="true">{'\u25b6 '}</span>}
                {line.kind === 'timed' && (
                  <span className="font-mono text-slate-600 dark:text-slate-400">{spanLabel(line.start, line.end)} </span>
                )}
                {line.kind === 'timed' && line.suspect && <SuspectBadge label={suspectLabel(line.suspect)} />}
                {line.kind === 'timed' ? (
                  <span className={line.suspect?.action === 'dropped' ? 'text-slate-600 line-through dark:text-slate-400' : ''}>
                    <LineText line={line} word={isHeard && heard ? heard.word : -1} onWord={(t) => {
                      setActive(i);
                      playAt(line, t);
                    }} />
                  </span>
                ) : (
                  <span className="text-slate-600 italic dark:text-slate-400">{line.text}</span>
                )}
              </button>
            )}
          </li>
        );
      })}
    </ol>
  );
}
