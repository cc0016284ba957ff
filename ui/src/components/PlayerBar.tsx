import { useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { ariaKeys } from '../keyboard/shortcuts';
import { MAX_RATE, MIN_RATE, RATE_STEP, positionText } from '../player/follow';
import { SKIP_SECONDS, type PlayerView } from '../player/player';
import { heardAt, playableBlocks, reviewedBlock, toggleLoop, togglePlayback } from '../player/review';
import { Switch } from './controls';
import { FastForwardIcon, PauseIcon, PlayIcon, RepeatIcon, RewindIcon } from './icons';
import { usePage } from './page';
import { Waveform } from './Waveform';

export const PLAYER_LABEL = 'Audio player';
const RATES = Array.from({ length: Math.round((MAX_RATE - MIN_RATE) / RATE_STEP) + 1 }, (_, i) => MIN_RATE + i * RATE_STEP);

export function usePlayerView(): PlayerView {
  const { player } = usePage();
  return useSyncExternalStore(player.subscribe, player.getSnapshot);
}

function BarButton({ label, keys, pressed, disabled, onPress, children }: {
  label: string; keys?: string; pressed?: boolean; disabled?: boolean; onPress: () => void; children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-keyshortcuts={keys}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onPress}
      className={`flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-slate-700 hover:bg-slate-200 disabled:opacity-40 dark:text-slate-200 dark:hover:bg-slate-700 ${
        pressed ? 'bg-orange-500/15 ring-2 ring-orange-600' : 'bg-slate-100 dark:bg-slate-800'
      }`}
    >
      {children}
    </button>
  );
}

/** Under the log: the audio of the timed transcription under review. */
export function PlayerBar() {
  const { state, player, deps, inNativeApp } = usePage();
  const view = usePlayerView();
  const blocks = useMemo(() => playableBlocks(state), [state]);
  const block = reviewedBlock(blocks, view);

  // Audio whose transcription left the log is let go.
  useEffect(() => {
    if (view.block !== null && !blocks.some((b) => b.id === view.block)) player.unload();
  }, [blocks, view.block, player]);

  useForgottenMedia(inNativeApp);

  if (!block) return null;
  const ready = view.status === 'ready' && view.block === block.id;
  const heard = heardAt(block, view);
  const status =
    view.block !== block.id ? block.baseName : view.message || (view.status === 'ready' ? block.baseName : 'Loading the audio...');
  return (
    <section aria-label={PLAYER_LABEL} data-testid="player-bar" className="mt-3 flex flex-col gap-2 rounded-2xl border border-slate-200 p-3 text-xs dark:border-slate-900">
      <div className="flex items-center gap-2">
        <BarButton label={`Back ${SKIP_SECONDS} seconds`} keys={ariaKeys('skipBack')} disabled={!ready} onPress={() => player.skip(-SKIP_SECONDS)}>
          <RewindIcon size={14} />
        </BarButton>
        <BarButton
          label={view.playing ? 'Pause' : 'Play'}
          keys={ariaKeys('playPause')}
          onPress={() => void togglePlayback(player, deps.store.getState())}
        >
          {view.playing ? <PauseIcon size={14} /> : <PlayIcon size={14} />}
        </BarButton>
        <BarButton label={`Forward ${SKIP_SECONDS} seconds`} keys={ariaKeys('skipForward')} disabled={!ready} onPress={() => player.skip(SKIP_SECONDS)}>
          <FastForwardIcon size={14} />
        </BarButton>
        <span data-testid="player-position" className="w-28 shrink-0 text-center font-mono tabular-nums text-slate-700 dark:text-slate-300">
          {positionText(ready ? view.position : 0)} / {positionText(ready ? view.duration : 0)}
        </span>
        <Waveform view={ready ? view : { ...view, position: 0, duration: 0, status: 'loading' }} segments={block.segments} onSeek={(t) => player.seek(t)} />
        <BarButton
          label="Loop segment"
          keys={ariaKeys('loopSegment')}
          pressed={view.loop !== null}
          disabled={!ready || (view.loop === null && heard === null)}
          onPress={() => toggleLoop(player, deps.store.getState())}
        >
          <RepeatIcon size={14} />
        </BarButton>
        <label className="flex shrink-0 items-center gap-1 text-slate-600 dark:text-slate-400">
          Speed
          <select
            aria-keyshortcuts={`${ariaKeys('slower')} ${ariaKeys('faster')}`}
            value={view.rate}
            onChange={(e) => player.setRate(Number(e.target.value))}
            className="rounded-md border border-slate-300 bg-white px-1 py-0.5 dark:border-slate-700 dark:bg-slate-900"
          >
            {RATES.map((r) => <option key={r} value={r}>{`${r}\u00d7`}</option>)}
          </select>
        </label>
        <span className="flex shrink-0 items-center gap-1 text-slate-600 dark:text-slate-400">
          <span aria-hidden="true">Follow</span>
          <Switch label="Follow playback" on={view.follow} onToggle={() => player.setFollow(!view.follow)} />
        </span>
      </div>
      <div className="flex items-center justify-between gap-2 text-slate-500 dark:text-slate-400">
        <span data-testid="player-status" className="truncate">{status}</span>
        <button
          type="button"
          aria-keyshortcuts={ariaKeys('announcePosition')}
          disabled={!ready}
          onClick={() => player.announce()}
          className="shrink-0 rounded px-1 underline disabled:opacity-40"
        >
          Say position
        </button>
      </div>
      <p aria-live="polite" className="sr-only" data-testid="player-announcement">{view.announcement}</p>
    </section>
  );
}

/** Audio files no transcription in the log or the history keeps any more
 *  leave the native side's playable set, with their converted copies. */
function useForgottenMedia(inNativeApp: boolean): void {
  const { state, deps } = usePage();
  const sources = useMemo(() => {
    const all = new Set<string>();
    for (const b of state.timedLog) if (b.source) all.add(b.source);
    for (const list of Object.values(state.timedHistory)) for (const b of list) if (b.source) all.add(b.source);
    return all;
  }, [state.timedLog, state.timedHistory]);
  const known = useRef(new Set<string>());
  useEffect(() => {
    if (inNativeApp) {
      for (const source of known.current) if (!sources.has(source)) deps.native.forgetMedia(source).catch(() => undefined);
    }
    known.current = sources;
  }, [sources, deps, inNativeApp]);
}
