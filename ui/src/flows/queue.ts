// Files opened by path (the native file dialog, a drop, the command line)
// wait here and are transcribed one after another, each shown with its name
// and how it went. The queue keeps its own small state: only the queue list
// and the flows that feed it read it.

export type QueuedFileStatus = 'queued' | 'downloading' | 'running' | 'done' | 'failed' | 'cancelled';

/** What a started file is waiting on: the model it needs, or its transcription. */
export type FileStage = 'downloading' | 'transcribing';

/** What a cancelled transcription fails with: it ends the files waiting behind it too. */
export const CANCELLED = 'Transcription cancelled';

export interface QueuedFile {
  id: number;
  path: string;
  name: string;
  status: QueuedFileStatus;
  /** Why it failed, for a failed file. */
  error?: string;
}

export interface FileQueueState {
  files: QueuedFile[];
  nextId: number;
}

export type FileQueueAction =
  | { type: 'filesAdded'; paths: string[] }
  | { type: 'fileStarted'; id: number }
  | { type: 'fileStageChanged'; id: number; stage: FileStage }
  /** `error` is null when the file was transcribed. */
  | { type: 'fileFinished'; id: number; error: string | null }
  /** The user put away a finished file's chip. */
  | { type: 'fileDismissed'; id: number };

export const EMPTY_QUEUE: FileQueueState = { files: [], nextId: 1 };

/** The last part of a path, as the user knows the file. */
export function fileName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || path;
}

const isStarted = (file: QueuedFile) => file.status === 'running' || file.status === 'downloading';
const isWaitingOrRunning = (file: QueuedFile) => file.status === 'queued' || isStarted(file);

export function fileQueueReducer(state: FileQueueState, action: FileQueueAction): FileQueueState {
  switch (action.type) {
    case 'filesAdded': {
      if (action.paths.length === 0) return state;
      // Earlier files stay, finished or not, until the user dismisses them:
      // a failure must not vanish before it has been read.
      const added = action.paths.map((path, i): QueuedFile => (
        { id: state.nextId + i, path, name: fileName(path), status: 'queued' }
      ));
      return { files: [...state.files, ...added], nextId: state.nextId + added.length };
    }
    case 'fileStarted':
      return withFile(state, action.id, (file) => (file.status === 'queued' ? { ...file, status: 'running' } : file));
    case 'fileStageChanged': {
      const status = action.stage === 'downloading' ? 'downloading' : 'running';
      return withFile(state, action.id, (file) => (isStarted(file) && file.status !== status ? { ...file, status } : file));
    }
    case 'fileFinished':
      return withFile(state, action.id, (file) => {
        if (!isStarted(file)) return file;
        if (action.error === CANCELLED) return { ...file, status: 'cancelled' };
        return action.error === null ? { ...file, status: 'done' } : { ...file, status: 'failed', error: action.error };
      }, action.error === CANCELLED);
    case 'fileDismissed': {
      const files = state.files.filter((file) => file.id !== action.id || isWaitingOrRunning(file));
      return files.length === state.files.length ? state : { ...state, files };
    }
  }
}

export function isFinished(file: QueuedFile): boolean {
  return !isWaitingOrRunning(file);
}

/** Changes one file; with `cancelWaiting`, every queued file is cancelled as well. */
function withFile(
  state: FileQueueState, id: number, change: (file: QueuedFile) => QueuedFile, cancelWaiting = false,
): FileQueueState {
  let changed = false;
  const files = state.files.map((file) => {
    const next = file.id === id ? change(file)
      : cancelWaiting && file.status === 'queued' ? { ...file, status: 'cancelled' as const } : file;
    if (next !== file) changed = true;
    return next;
  });
  return changed ? { ...state, files } : state;
}

export function nextQueued(state: FileQueueState): QueuedFile | undefined {
  if (state.files.some(isStarted)) return undefined;
  return state.files.find((file) => file.status === 'queued');
}

/** Transcribes one file, telling `stage` what it waits on; resolves with null
 *  when it worked, else with why it did not. */
export type TranscribePath = (path: string, stage: (stage: FileStage) => void) => Promise<string | null>;

export interface FileQueue {
  getState(): FileQueueState;
  subscribe(listener: () => void): () => void;
  /** Queues the paths; they start as soon as the files before them are done. */
  add(paths: string[]): void;
  /** Takes a finished file off the list; one queued or running stays. */
  dismiss(id: number): void;
  /** Resolves once nothing is queued or running. */
  idle(): Promise<void>;
}

export function createFileQueue(transcribe: TranscribePath): FileQueue {
  let state = EMPTY_QUEUE;
  const listeners = new Set<() => void>();
  let busy = false;
  let running: Promise<void> = Promise.resolve();

  const dispatch = (action: FileQueueAction) => {
    const next = fileQueueReducer(state, action);
    if (next === state) return;
    state = next;
    listeners.forEach((listener) => listener());
  };

  // `busy` is cleared in the same step as the last look at the queue, with
  // no await between, so a file added at any moment is never left waiting.
  async function runAll(): Promise<void> {
    busy = true;
    try {
      for (let file = nextQueued(state); file; file = nextQueued(state)) {
        dispatch({ type: 'fileStarted', id: file.id });
        let error: string | null;
        try {
          const id = file.id;
          error = await transcribe(file.path, (stage) => dispatch({ type: 'fileStageChanged', id, stage }));
        } catch (failure) {
          error = String(failure);
        }
        dispatch({ type: 'fileFinished', id: file.id, error });
      }
    } finally {
      busy = false;
    }
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    add(paths) {
      dispatch({ type: 'filesAdded', paths });
      if (!busy) running = runAll();
    },
    dismiss: (id) => dispatch({ type: 'fileDismissed', id }),
    idle: () => running,
  };
}
