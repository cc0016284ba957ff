import type { ReactNode } from 'react';
import { copyTranscript, clearTranscript } from '../flows/editor';
import { chooseAudioFiles } from '../flows/openFiles';
import { openAudioFile } from '../flows/transcription';
import { ariaKeys } from '../keyboard/shortcuts';
import { CopyIcon, DownloadIcon, FolderOpenIcon, TrashIcon } from './icons';
import { usePage, type PageServices } from './page';
import { ReadAloudControl } from './ReadAloudPopover';
import { LiveSwitch } from './LiveText';
import { InputLevelMeter, ToolbarRecordButton } from './RecordButtons';
import { ToolbarSelectors } from './ToolbarSelectors';

/** The hidden file input behind Open Audio, which Ctrl+O presses too. */
export const AUDIO_INPUT_ID = 'audio-file-input';

export function ToolIconButton({ title, onPress, keys, children }: {
  title: string; onPress: () => void; keys?: string; children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-keyshortcuts={keys}
      onClick={onPress}
      className="rounded-xl p-2 text-slate-500 transition-colors hover:bg-slate-100 dark:text-slate-400 dark:hover:bg-slate-800"
    >
      {children}
    </button>
  );
}

/** In the app the native dialog hands over paths; in a browser the file input
 *  is pressed instead. Ctrl+O does the same. */
export function openAudio({ deps, fileQueue, inNativeApp }: Pick<PageServices, 'deps' | 'fileQueue' | 'inNativeApp'>): void {
  if (inNativeApp) void chooseAudioFiles(deps, fileQueue);
  else document.getElementById(AUDIO_INPUT_ID)?.click();
}

function OpenAudioButton() {
  const page = usePage();
  const { deps, inNativeApp } = page;
  return (
    <>
      <button
        type="button"
        aria-keyshortcuts={ariaKeys('openAudio')}
        onClick={() => openAudio(page)}
        className="flex items-center gap-2 rounded-xl bg-brand-600 px-4 py-2 text-xs font-bold text-white transition-colors hover:bg-brand-500"
      >
        <FolderOpenIcon size={14} />
        Open Audio
      </button>
      {!inNativeApp && (
        <input
          id={AUDIO_INPUT_ID}
          type="file"
          accept="audio/*"
          className="hidden"
          data-testid="audio-file-input"
          onChange={(e) => {
            const file = e.target.files?.[0];
            // Cleared so that choosing the same file again fires a change too.
            e.target.value = '';
            void openAudioFile(deps, file);
          }}
        />
      )}
    </>
  );
}

export function Toolbar() {
  const { deps, dispatch } = usePage();
  return (
    // Wraps rather than clips: below about 1060 px the selectors move to a
    // second row instead of running off the window's edge.
    <div data-testid="toolbar" className="relative z-20 flex min-h-16 shrink-0 flex-wrap items-center justify-between gap-x-4 gap-y-2 border-b border-slate-200 bg-slate-50 px-6 py-3 dark:border-slate-800 dark:bg-slate-950">
      <div className="flex flex-wrap items-center gap-3">
        <OpenAudioButton />
        <ToolbarRecordButton />
        <LiveSwitch />
        <InputLevelMeter />
        <span className="mx-1 h-6 w-px bg-slate-200 dark:bg-slate-800" />
        <ReadAloudControl />
        <ToolIconButton title="Copy to Clipboard" keys={ariaKeys('copyAll')} onPress={() => void copyTranscript(deps)}>
          <CopyIcon size={16} />
        </ToolIconButton>
        <ToolIconButton title="Export Transcription" keys={ariaKeys('exportText')} onPress={() => dispatch({ type: 'exportOpened' })}>
          <DownloadIcon size={16} />
        </ToolIconButton>
        <ToolIconButton title="Clear Text" onPress={() => clearTranscript(deps)}>
          <TrashIcon size={16} />
        </ToolIconButton>
      </div>
      <ToolbarSelectors />
    </div>
  );
}
