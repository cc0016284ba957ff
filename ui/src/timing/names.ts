import type { ExportFormat } from './formats';

/** An audio file's name without its last extension ("talk.mp3" gives "talk");
 *  a name that is only an extension or blank gives "transcription". */
export function baseNameOf(fileName: string): string {
  const name = fileName.split('/').pop()!.trim();
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  return base.trim() === '' || base.startsWith('.') ? 'transcription' : base;
}

/** A recording has no name of its own: it is named by when it ended, local time. */
export function recordingBaseName(at: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `recording-${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}_${two(at.getHours())}-${two(at.getMinutes())}-${two(at.getSeconds())}`;
}

export function exportFileName(baseName: string, format: ExportFormat): string {
  return `${baseName}.${format}`;
}
