import { vi } from 'vitest';
import { onNativeEvent } from '../src/core/events';
import type { NativeEvents } from '../src/core/commands.gen';
import { nativeCommands, type CallNative, type CommandArgs, type CommandName, type NativeValue } from '../src/core/native';
import type { FlowDeps } from '../src/flows/deps';
import { initialState, type PrefStore } from '../src/state/preferences';
import { openDialog } from '../src/state/rules';
import { createStore } from '../src/state/store';
import type { DialogId, PageState } from '../src/state/types';

export function memoryPrefs(values: Record<string, string> = {}): PrefStore & { values: Record<string, string> } {
  const store = { ...values };
  return {
    values: store,
    get: (key) => (key in store ? store[key] : null),
    set: (key, value) => {
      store[key] = value;
    },
  };
}

export function freshState(overrides: Partial<PageState> = {}): PageState {
  return { ...initialState(memoryPrefs(), false), ...overrides };
}

interface PendingCall {
  name: CommandName;
  args: CommandArgs;
  resolve: (value: NativeValue) => void;
  reject: (failure: unknown) => void;
  settled: boolean;
}

/** A stand-in for the bridge whose calls stay pending until the test answers them. */
export function fakeNative() {
  const calls: PendingCall[] = [];
  const call: CallNative = (name, args = {}) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject, settled: false });
    });
  function pending(name: CommandName): PendingCall {
    const found = calls.find((c) => c.name === name && !c.settled);
    if (!found) throw new Error(`no pending ${name}; calls: ${calls.map((c) => c.name).join(', ')}`);
    found.settled = true;
    return found;
  }
  return {
    call,
    calls,
    names: () => calls.map((c) => c.name),
    answer: (name: CommandName, value: NativeValue) => pending(name).resolve(value),
    fail: (name: CommandName, failure: unknown) => pending(name).reject(failure),
  };
}

export function fakeClipboard() {
  const clipboard = {
    writes: [] as string[],
    refuse: false,
    writeText: vi.fn(async (text: string) => {
      if (clipboard.refuse) throw new Error('Write permission denied.');
      clipboard.writes.push(text);
    }),
  };
  return clipboard;
}

/** A window of its own for each setup, which the test's native events are sent to. */
function eventWindow() {
  const target = new EventTarget();
  vi.stubGlobal('window', target);
  return <N extends keyof NativeEvents>(name: N, detail: NativeEvents[N]) =>
    target.dispatchEvent(new CustomEvent(`lumaro:${name}`, { detail }));
}

export function flowSetup(overrides: Partial<PageState> = {}) {
  const store = createStore(freshState(overrides));
  const native = fakeNative();
  const clipboard = fakeClipboard();
  const send = eventWindow();
  const deps: FlowDeps = { store, native: nativeCommands(native.call), events: onNativeEvent, clipboard };
  return { store, native, clipboard, deps, send, state: () => store.getState() };
}

/** Lets every pending promise continuation run. */
export const settle = () => new Promise<void>((done) => setImmediate(done));

/** Whether a dialog of kind `id` is open. */
export const isOpen = (s: PageState, id: DialogId) => openDialog(s, id) !== undefined;

/** What the open message dialog shows, or null. */
export function shownMessage(s: PageState) {
  const shown = openDialog(s, 'message');
  return shown ? { title: shown.title, message: shown.message } : null;
}

/** The question the open confirm dialog asks, or null. */
export const shownQuestion = (s: PageState) => openDialog(s, 'confirm')?.request ?? null;
