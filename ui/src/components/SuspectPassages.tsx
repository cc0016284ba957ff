import { useId, useMemo, type ReactNode } from 'react';
import { standingBlocks } from '../state/timedState';
import { spanLabel } from '../timing/clock';
import { suspectCounts, suspectLabel, suspectNotice } from '../timing/suspects';
import { usePage } from './page';
import { SuspectBadge } from './TimedView';

function PassageButton({ label, described, onPress, children }: {
  label: string; described: string; onPress: () => void; children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      aria-describedby={described}
      onClick={onPress}
      className="rounded-md border border-slate-300 px-2 py-0.5 font-bold hover:bg-white dark:border-slate-700 dark:hover:bg-slate-800"
    >
      {children}
    </button>
  );
}

/** Above the log while it holds passages the engine found suspect: how many
 *  were repaired, and each marked one with its reason, to keep or remove. */
export function SuspectPassages() {
  const { state, dispatch } = usePage();
  const heading = useId();
  const { transcript, timedLog } = state;
  const standing = useMemo(() => standingBlocks({ transcript, timedLog }), [transcript, timedLog]);
  const passages = standing.flatMap((block) =>
    block.segments.flatMap((segment, index) =>
      segment.suspect && segment.text.trim() !== '' ? [{ block: block.id, index, segment, suspect: segment.suspect }] : [],
    ),
  );
  if (passages.length === 0) return null;
  const notice = suspectNotice(suspectCounts(standing.flatMap((b) => b.segments)));
  return (
    <section
      aria-labelledby={heading}
      data-testid="suspect-passages"
      className="max-h-2/5 shrink-0 overflow-y-auto border-b border-slate-200 bg-slate-50 p-2 text-xs text-slate-800 dark:border-slate-900 dark:bg-slate-900 dark:text-slate-200"
    >
      <h2 id={heading} className="px-1 text-micro font-bold tracking-wider uppercase">Suspect passages</h2>
      <p role="status" data-testid="suspect-notice" className="px-1 pb-1">
        {notice} Keep or remove each one.
      </p>
      <ul className="flex flex-col gap-1">
        {passages.map(({ block, index, segment, suspect }, n) => {
          const dropped = suspect.action === 'dropped';
          const described = `${heading}-${n}`;
          return (
            <li key={`${block}-${index}`} data-testid="suspect-passage" className="flex items-center gap-2 rounded-md px-1 py-0.5">
              <span id={described} className="min-w-0 flex-1 truncate">
                <SuspectBadge label={suspectLabel(suspect)} />
                <span className="font-mono text-slate-600 dark:text-slate-400">{spanLabel(segment.start, segment.end)} </span>
                <span className={dropped ? 'line-through' : ''}>{segment.text.trim()}</span>
              </span>
              <PassageButton label={`Keep passage ${n + 1}`} described={described} onPress={() => dispatch({ type: 'passageKept', block, index })}>
                Keep
              </PassageButton>
              <PassageButton label={`Remove passage ${n + 1}`} described={described} onPress={() => dispatch({ type: 'passageRemoved', block, index })}>
                Remove
              </PassageButton>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
