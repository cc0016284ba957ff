import { standingBlocks } from '../state/timedState';
import type { PageState } from '../state/types';
import { formatTimeline, joinTimeline, type ExportFormat } from '../timing/formats';
import { isDropped } from '../timing/log';
import { exportFileName } from '../timing/names';
import type { FlowDeps } from './deps';
import { failureText, setStatus, showMessage, showToast } from './notify';

/** The last transcription still standing in the log, or all of them. */
export type ExportScope = 'last' | 'all';

export interface ExportChoice {
  format: ExportFormat;
  scope: ExportScope;
  /** Passages dropped as repeats go into the file too. */
  withDropped?: boolean;
}

/** Offers the text to be saved under a suggested name; resolves with where it
 *  went, or with empty text when the user cancelled. */
export type SaveTextFile = (suggestedName: string, text: string) => Promise<string>;

/** The file an export writes, or null when the log holds no timed text. All of
 *  the log is named after its first transcription. */
export function exportFile(state: PageState, choice: ExportChoice): { name: string; text: string } | null {
  const standing = standingBlocks(state);
  if (standing.length === 0) return null;
  const blocks = choice.scope === 'last' ? standing.slice(-1) : standing;
  return {
    name: exportFileName(blocks[0].baseName, choice.format),
    // Words are there only if they were asked for; then they are kept.
    text: formatTimeline(joinTimeline(blocks, choice.withDropped ?? false), choice.format, true),
  };
}

/** How many dropped passages the choice's transcriptions hold, for the choice to include them. */
export function droppedCount(state: PageState, scope: ExportScope): number {
  const standing = standingBlocks(state);
  const blocks = scope === 'last' ? standing.slice(-1) : standing;
  return blocks.reduce((n, b) => n + b.segments.filter((s) => isDropped(s) && s.text.trim() !== '').length, 0);
}

export async function exportTranscription(deps: FlowDeps, save: SaveTextFile, choice: ExportChoice): Promise<void> {
  const file = exportFile(deps.store.getState(), choice);
  deps.store.dispatch({ type: 'exportClosed' });
  if (!file) {
    showToast(deps, 'No timed text to export!', 'error');
    return;
  }
  let saved: string;
  try {
    saved = await save(file.name, file.text);
  } catch (failure) {
    setStatus(deps, `Export failed: ${failureText(failure)}`, 'error');
    showMessage(deps, 'Export Failed', failureText(failure));
    return;
  }
  // A cancelled save dialog leaves everything as it was.
  if (saved === '') return;
  setStatus(deps, `Exported to ${saved}`, 'success');
  showToast(deps, 'Export saved!');
}
