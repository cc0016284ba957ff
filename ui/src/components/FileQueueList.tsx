import { useSyncExternalStore } from 'react';
import { showMessage } from '../flows/notify';
import { isFinished, type QueuedFile, type QueuedFileStatus } from '../flows/queue';
import { CrossIcon } from './icons';
import { usePage } from './page';

const STATUS_LABEL: Record<QueuedFileStatus, string> = {
  queued: 'queued',
  downloading: 'downloading model',
  running: 'transcribing',
  done: 'done',
  failed: 'failed',
  cancelled: 'cancelled',
};

const STATUS_STYLE: Record<QueuedFileStatus, string> = {
  queued: 'text-slate-500 dark:text-slate-400',
  downloading: 'text-brand-600 dark:text-brand-400 font-semibold',
  running: 'text-brand-600 dark:text-brand-400 font-semibold',
  done: 'text-emerald-700 dark:text-emerald-400',
  failed: 'text-rose-700 dark:text-rose-400 font-semibold',
  cancelled: 'text-slate-600 dark:text-slate-300 italic',
};

function QueueRow({ file, onDismiss }: { file: QueuedFile; onDismiss: () => void }) {
  const { deps } = usePage();
  const status = <span className={STATUS_STYLE[file.status]}>{STATUS_LABEL[file.status]}</span>;
  return (
    <li
      data-testid="file-queue-item"
      data-status={file.status}
      title={file.error ? `${file.path}: ${file.error}` : file.path}
      className="flex items-center gap-2 rounded-lg bg-slate-100 py-1 pr-1 pl-3 text-xs dark:bg-slate-900"
    >
      <span className="max-w-64 truncate text-slate-800 dark:text-slate-200">{file.name}</span>
      {file.status === 'failed' ? (
        // A tooltip reaches neither the keyboard nor a screen reader: the
        // reason is in the button's name, and pressing it shows it in full.
        <button
          type="button"
          aria-label={`${file.name} failed: ${file.error ?? ''}`}
          onClick={() => showMessage(deps, 'File Failed', `${file.name}: ${file.error ?? ''}`)}
          className="rounded px-1 underline decoration-dotted underline-offset-2"
        >
          {status}
        </button>
      ) : (
        status
      )}
      {isFinished(file) && (
        <button
          type="button"
          aria-label={`Dismiss ${file.name}`}
          title="Dismiss"
          onClick={onDismiss}
          className="rounded p-0.5 text-slate-500 hover:bg-slate-200 hover:text-slate-900 dark:text-slate-400 dark:hover:bg-slate-800 dark:hover:text-white"
        >
          <CrossIcon size={12} />
        </button>
      )}
    </li>
  );
}

/** The files opened by path and how each went; hidden while there are none. */
export function FileQueueList() {
  const { fileQueue } = usePage();
  const { files } = useSyncExternalStore(fileQueue.subscribe, fileQueue.getState);
  if (files.length === 0) return null;
  return (
    <section aria-label="File queue" className="shrink-0 border-b border-slate-200 px-6 py-2 dark:border-slate-800">
      <ul className="flex flex-wrap gap-2">
        {files.map((file) => (
          <QueueRow key={file.id} file={file} onDismiss={() => fileQueue.dismiss(file.id)} />
        ))}
      </ul>
    </section>
  );
}
