import { SHORTCUTS } from '../keyboard/shortcuts';
import { APP_VERSION } from '../state/catalog';
import { openDialog } from '../state/rules';
import { openExternal } from '../settings';
import { PrimaryButton } from './controls';
import { Dialog, DialogTitle } from './Dialog';
import { usePage } from './page';

const MESSAGE_TEXT_ID = 'message-dialog-text';

function Guide() {
  return (
    <div className="flex flex-col gap-2.5 text-xs leading-relaxed text-slate-600 dark:text-slate-300">
      <p>Welcome to <strong>Lumaro Rorev</strong>!</p>
      <p>
        <strong>1. Offline Whisper:</strong> Runs entirely offline on your local CPU. It downloads models automatically on
        first use. For English, use <code className="font-mono">.en</code> models for maximum speed.
      </p>
      <p>
        <strong>2. Read Aloud:</strong> Click the Volume icon to toggle TTS Options, select female/male voice, control
        reading speed, or place the cursor in the editor to read from a specific point.
      </p>
      <p>
        <strong>3. Deleted History:</strong> Holds your last 10 deleted records to let you restore them by clicking on
        them. Exact duplicate entries are automatically discarded.
      </p>
      <p>
        <strong>4. Review against the audio:</strong> With Timestamps on, click a timed line or word to play from
        there; the line being heard is marked with an arrow and kept in view (the &quot;Follow playback&quot; switch).
        In the timed list, the arrows move between lines, <kbd>F2</kbd> or a double click corrects a line (Enter keeps
        the correction, Escape drops it) without losing its times, and <kbd>Ctrl+Z</kbd> undoes the last correction.
        The player keys below also work while you type in the text.
      </p>
      <p>
        <strong>5. Keyboard:</strong>
      </p>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1" data-testid="shortcut-list">
        {SHORTCUTS.map((s) => (
          <div key={s.keys + s.command} className="contents">
            <dt>
              <kbd className="rounded border border-slate-300 px-1 font-mono text-mini dark:border-slate-600">{s.keys}</kbd>
            </dt>
            <dd>{s.does}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

function Credits() {
  const { settings } = usePage();
  return (
    <div className="flex flex-col gap-3 text-xs text-slate-600 dark:text-slate-300">
      <p><strong>App Name:</strong> Lumaro Rorev</p>
      <p><strong>Version:</strong> {APP_VERSION}</p>
      <p><strong>Developer:</strong> Lumaro</p>
      <p>
        <strong>Website:</strong>{' '}
        <a
          href={settings.websiteUrl}
          onClick={(e) => {
            e.preventDefault();
            openExternal(settings.websiteUrl);
          }}
          className="font-bold text-brand-600 hover:underline dark:text-brand-400"
        >
          {settings.websiteUrl} →
        </a>
      </p>
      <hr className="border-slate-100 dark:border-slate-800" />
      <p className="text-mini leading-relaxed font-normal text-slate-500 dark:text-slate-400">
        This application is powered by local Whisper speech-to-text inference engines and native speech dispatcher
        pipelines to provide 100% private, offline, and high-performance translation and transcription services.
      </p>
    </div>
  );
}

export function MessageDialog() {
  const { state, dispatch } = usePage();
  const shown = openDialog(state, 'message');
  if (!shown) return null;
  const { title, message } = shown;
  return (
    <Dialog id="message" label={title} describedBy={typeof message === 'string' ? MESSAGE_TEXT_ID : undefined} layer="z-70" widthClass="max-w-message">
      <div className="flex flex-col gap-2">
        <DialogTitle>{title}</DialogTitle>
        {typeof message === 'string' ? (
          <p id={MESSAGE_TEXT_ID} className="text-xs leading-relaxed whitespace-pre-wrap text-slate-600 dark:text-slate-400" data-testid="message-text">
            {message}
          </p>
        ) : message.page === 'guide' ? (
          <Guide />
        ) : (
          <Credits />
        )}
      </div>
      <div className="mt-2 flex justify-end">
        <PrimaryButton semibold onPress={() => dispatch({ type: 'messageClosed' })}>Close</PrimaryButton>
      </div>
    </Dialog>
  );
}
