// The page's keyboard shortcuts, one line each: the guide lists this table, the
// buttons announce their keys from it, and the key handler reads it.

export type ShortcutCommand =
  | 'openAudio'
  | 'toggleRecording'
  | 'copyAll'
  | 'exportText'
  | 'dismiss'
  | 'cancelJob'
  | 'openGuide'
  | 'playPause'
  | 'skipBack'
  | 'skipForward'
  | 'slower'
  | 'faster'
  | 'announcePosition'
  | 'loopSegment';

export interface Shortcut {
  /** As the guide shows them: Ctrl, then Shift, then the key, joined by "+". */
  keys: string;
  command: ShortcutCommand;
  /** What it does, in the guide's words. */
  does: string;
  /** Works while a dialog is open too; the others wait until it is closed. */
  inDialogs?: boolean;
}

// Where two lines share keys, the first whose command finds something to do wins.
export const SHORTCUTS: readonly Shortcut[] = [
  { keys: 'Ctrl+O', command: 'openAudio', does: 'Open Audio' },
  { keys: 'Ctrl+R', command: 'toggleRecording', does: 'Start or stop recording' },
  { keys: 'Ctrl+Shift+C', command: 'copyAll', does: 'Copy all text' },
  { keys: 'Ctrl+S', command: 'exportText', does: 'Export the transcription (TXT, SRT, VTT or JSON)' },
  { keys: 'Escape', command: 'dismiss', does: 'Close the top dialog or menu', inDialogs: true },
  { keys: 'Escape', command: 'cancelJob', does: 'Cancel the running transcription (asks first while you type in the text)' },
  { keys: 'F1', command: 'openGuide', does: 'Open this guide' },
  // Function keys type nothing, so they work while the text has the focus.
  { keys: 'F8', command: 'playPause', does: 'Play or pause the audio of the timed transcription' },
  { keys: 'F7', command: 'skipBack', does: 'Back 5 seconds' },
  { keys: 'F9', command: 'skipForward', does: 'Forward 5 seconds' },
  { keys: 'Shift+F7', command: 'slower', does: 'Play slower (down to 0.5\u00d7)' },
  { keys: 'Shift+F9', command: 'faster', does: 'Play faster (up to 2\u00d7)' },
  { keys: 'Shift+F8', command: 'announcePosition', does: 'Say the playback position' },
  { keys: 'Ctrl+Shift+L', command: 'loopSegment', does: 'Loop the segment being played, or stop looping' },
];

/** The fields of a keyboard event a shortcut looks at. */
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

interface Chord {
  ctrl: boolean;
  shift: boolean;
  key: string;
}

function chord(keys: string): Chord {
  const parts = keys.split('+');
  return { ctrl: parts.includes('Ctrl'), shift: parts.includes('Shift'), key: parts[parts.length - 1] };
}

function sameKey(press: KeyPress, key: string): boolean {
  if (press.key.toLowerCase() === key.toLowerCase()) return true;
  // A letter under another keyboard layout (Cyrillic, Greek...) still counts by its place.
  return /^[A-Z]$/.test(key) && !/^[a-z]$/i.test(press.key) && press.code === `Key${key}`;
}

/** The commands a key press asks for, in the table's order. */
export function matchShortcuts(press: KeyPress, dialogOpen: boolean): ShortcutCommand[] {
  if (press.altKey || press.metaKey) return [];
  return SHORTCUTS.filter((s) => {
    const c = chord(s.keys);
    return c.ctrl === press.ctrlKey && c.shift === press.shiftKey && sameKey(press, c.key) && (!dialogOpen || s.inDialogs);
  }).map((s) => s.command);
}

/** The keys of a command as `aria-keyshortcuts` spells them, e.g. "Control+Shift+C". */
export function ariaKeys(command: ShortcutCommand): string {
  return SHORTCUTS.filter((s) => s.command === command)
    .map((s) => s.keys.replace('Ctrl', 'Control'))
    .join(' ');
}
