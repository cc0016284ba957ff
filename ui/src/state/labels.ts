import type { Device, LanguageId } from './types';

// How values read on screen: the page's words for numbers, choices and times.

export function formatElapsed(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}

/** The meter's span: from the quiet threshold up to full scale. */
export const METER_MIN_DB = -60;
export const METER_MAX_DB = 0;

/** A level as the meter shows it: clamped to the meter's span, and as a share of it in percent. */
export function meterReading(db: number): { value: number; percent: number } {
  const value = Math.round(Math.min(METER_MAX_DB, Math.max(METER_MIN_DB, db)));
  const percent = ((Math.min(METER_MAX_DB, Math.max(METER_MIN_DB, db)) - METER_MIN_DB) / (METER_MAX_DB - METER_MIN_DB)) * 100;
  return { value, percent };
}

export function noSoundHint(device: string): string {
  return `No sound from ${device}: check the input device`;
}

// Tiny and its English twin share the smallest size: there is nothing smaller to suggest.
const SMALLEST_MODELS: readonly string[] = ['tiny', 'tiny.en'];

/** Said while live updates take longer than the audio they cover. */
export function liveBehindNotice(model: string): string {
  const behind = `This computer cannot keep up with the '${model}' model live: the text comes in larger steps.`;
  if (SMALLEST_MODELS.includes(model)) {
    return `${behind} Closing other busy programs helps, or turn Live off to have the recording transcribed when it ends.`;
  }
  return `${behind} A smaller model keeps up better.`;
}

/** The reading speed as the popover shows it, e.g. "1.0X". */
export function rateLabel(rate: number): string {
  return `${rate.toFixed(1)}X`;
}

export function languageLabel(language: LanguageId | string): string {
  if (language === 'auto') return 'Auto Detect';
  if (language === 'en') return 'English';
  if (language === 'hi') return 'Hindi';
  return 'Marathi';
}

export function taskLabel(task: string): string {
  return task === 'transcribe' ? 'Transcribe' : 'Translate';
}

export function deviceLabel(selected: string, devices: readonly Device[]): string {
  if (selected === 'default') return 'Default Input Device';
  return devices.find((d) => String(d.index) === selected)?.name ?? 'Default Input Device';
}

/** Said beside a running recording whose source is the computer's own sound (the recorder names
 *  such sources "Computer sound (<output>)", and the two together "Microphone + computer sound"),
 *  so nobody captures a call unawares; else null. */
export function computerSoundNote(selected: string, devices: readonly Device[]): string | null {
  const label = deviceLabel(selected, devices);
  if (label === 'Microphone + computer sound') return 'Recording the microphone and the computer’s sound';
  return label.startsWith('Computer sound (') ? 'Recording the computer’s sound' : null;
}

/** A deleted entry's stamp, in the user's own clock format. */
export function timeOfDay(date: Date): string {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/** The files an export takes its text from, as the export dialog names them:
 *  a few by name, the rest counted. */
export function sourceNames(names: readonly string[], shown = 3): string {
  if (names.length <= shown) return names.join(', ');
  return `${names.slice(0, shown).join(', ')} and ${names.length - shown} more`;
}
