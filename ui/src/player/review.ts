// The player and the timed log together: which transcription is under
// review, which of its segments and words is being heard, and playing from a line.
import type { PageState } from '../state/types';
import { standingBlocks } from '../state/timedState';
import type { TimedBlock } from '../timing/segments';
import { spanAt } from './follow';
import type { Player, PlayerView } from './player';

/** The transcriptions in the log, as it stands, that have audio to play. */
export function playableBlocks(state: Pick<PageState, 'transcript' | 'timedLog'>): TimedBlock[] {
  return standingBlocks(state).filter((b) => b.source !== undefined);
}

/** The one loaded, while it stands in the log; else the latest with audio. */
export function reviewedBlock(blocks: readonly TimedBlock[], view: PlayerView): TimedBlock | undefined {
  return blocks.find((b) => b.id === view.block) ?? blocks[blocks.length - 1];
}

export interface Heard {
  block: string;
  segment: number;
  /** -1 without word timings or between words. */
  word: number;
}

/** What is being heard, once the audio is loaded. */
export function heardAt(block: TimedBlock | undefined, view: PlayerView): Heard | null {
  if (!block || view.block !== block.id || view.status !== 'ready') return null;
  const segment = spanAt(block.segments, view.position);
  if (segment < 0) return null;
  const words = block.segments[segment].words ?? [];
  return { block: block.id, segment, word: spanAt(words, view.position, 0) };
}

/** Loads the transcription's audio if it is not yet, and goes to `seconds`. */
export async function playFrom(player: Player, block: TimedBlock, seconds: number, start = false): Promise<void> {
  if (!(await player.load(block))) return;
  player.seek(seconds);
  if (start) await player.play();
}

/** Play/Pause for the transcription under review. */
export async function togglePlayback(player: Player, state: Pick<PageState, 'transcript' | 'timedLog'>): Promise<boolean> {
  const block = reviewedBlock(playableBlocks(state), player.getSnapshot());
  if (!block) return false;
  if (player.getSnapshot().block !== block.id || player.getSnapshot().status !== 'ready') {
    if (!(await player.load(block))) return true;
  }
  await player.toggle();
  return true;
}

/** Loops the segment being heard, or stops a loop. */
export function toggleLoop(player: Player, state: Pick<PageState, 'transcript' | 'timedLog'>): boolean {
  const view = player.getSnapshot();
  if (view.loop) {
    player.setLoop(null);
    return true;
  }
  const block = reviewedBlock(playableBlocks(state), view);
  const heard = heardAt(block, view);
  if (!block || !heard) return false;
  player.setLoop(block.segments[heard.segment]);
  return true;
}
