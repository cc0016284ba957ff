// What the page knows of the models on disk and of their downloads, and the
// words sizes and progress are shown in.
import type { CommandReplies } from '../core/commands.gen';

/** The folder listing as the native side declares it (commands.h, `ModelList`). */
export type ModelsOnDisk = CommandReplies['list_models'];
/** One listed model: the model table's, or a checkpoint of the user's own (`own`). */
export type ModelEntry = ModelsOnDisk['models'][number];

export type DownloadState = 'running' | 'verifying' | 'done' | 'failed' | 'cancelled';

export interface DownloadReport {
  model: string;
  receivedBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  state: DownloadState;
  message: string;
}

/** A question the page waits on; `id` ties the answer to its asker. */
export interface ConfirmRequest {
  id: number;
  title: string;
  text: string;
  confirmLabel: string;
}

const MB = 1024 * 1024;
const GB = 1024 * MB;

/** Every size the page shows: "73 MB", "2.9 GB" (binary units labelled MB and
 *  GB, as the native side's messages count them). */
export function sizeText(bytes: number, roundUp = true): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  return `${roundUp ? Math.ceil(bytes / MB) : Math.floor(bytes / MB)} MB`;
}

export function isDownloadActive(report: DownloadReport | undefined): boolean {
  return report !== undefined && (report.state === 'running' || report.state === 'verifying');
}

export function downloadPercent(report: DownloadReport): number | null {
  if (report.totalBytes <= 0) return null;
  return Math.min(100, Math.floor((report.receivedBytes * 100) / report.totalBytes));
}

/** Started, but no byte has arrived yet (a resumed download's first report
 *  already counts the part held, so this is only the wait for the server). */
export function awaitingServer(report: DownloadReport): boolean {
  return report.state === 'running' && report.receivedBytes <= 0;
}

/** "45% · 62 MB of 139 MB · 5.2 MB/s", "Waiting for the server…" or "Checking the download…". */
export function downloadText(report: DownloadReport): string {
  if (awaitingServer(report)) return 'Waiting for the server…';
  if (report.state === 'verifying') return 'Checking the download (SHA-256)…';
  const percent = downloadPercent(report);
  const parts = [
    percent === null ? null : `${percent}%`,
    report.totalBytes > 0
      ? `${sizeText(report.receivedBytes, false)} of ${sizeText(report.totalBytes)}`
      : sizeText(report.receivedBytes, false),
    report.bytesPerSecond > 0 ? `${(report.bytesPerSecond / MB).toFixed(1)} MB/s` : null,
  ];
  return parts.filter((p) => p !== null).join(' · ');
}

/** The question asked before a partial download is thrown away. */
export function discardQuestion(entry: ModelEntry, folder: string): string {
  return `Discard the partial download of ${entry.name} (${sizeText(entry.partialBytes, false)} in ${folder})? ` +
    'A later download starts again from the beginning.';
}

/** The question asked before a transcription that needs a missing model. */
export function missingModelQuestion(entry: ModelEntry): string {
  if (entry.vocabularyMissing) {
    return `The ${entry.name} model is on this computer, but not its vocabulary. Download the vocabulary now?`;
  }
  const size = entry.sizeBytes > 0 ? ` (${sizeText(entry.sizeBytes)})` : '';
  return `The ${entry.name} model${size} is not on this computer. Download it now?`;
}

const STATES: readonly DownloadState[] = ['running', 'verifying', 'done', 'failed', 'cancelled'];

/** A download event as sent, or null when it is not one. */
export function readDownloadReport(detail: unknown): DownloadReport | null {
  if (typeof detail !== 'object' || detail === null) return null;
  const d = detail as Record<string, unknown>;
  const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  if (typeof d.model !== 'string' || !STATES.includes(d.state as DownloadState)) return null;
  return {
    model: d.model,
    receivedBytes: number(d.receivedBytes),
    totalBytes: number(d.totalBytes),
    bytesPerSecond: number(d.bytesPerSecond),
    state: d.state as DownloadState,
    message: typeof d.message === 'string' ? d.message : '',
  };
}
