import { useId, useState, type ReactNode } from 'react';
import { droppedCount, exportFile, exportTranscription, type ExportScope } from '../flows/export';
import { sourceNames } from '../state/labels';
import { openDialog } from '../state/rules';
import { standingBlocks } from '../state/timedState';
import { EXPORT_FORMATS, type ExportFormat } from '../timing/formats';
import { CornerClose, Dialog, DialogTitle } from './Dialog';
import { DownloadIcon } from './icons';
import { usePage } from './page';

export const FORMAT_LABELS: Record<ExportFormat, { name: string; detail: string }> = {
  txt: { name: 'TXT', detail: 'plain text, a line per segment' },
  srt: { name: 'SRT', detail: 'SubRip subtitles' },
  vtt: { name: 'VTT', detail: 'WebVTT subtitles' },
  json: { name: 'JSON', detail: 'text and segments with their times' },
};

const SCOPES: Array<{ id: ExportScope; label: string }> = [
  { id: 'last', label: 'Last transcription' },
  { id: 'all', label: 'All timed text in the log' },
];

/** Each scope with the files its text came from, since the log runs several together. */
function scopeOptions(names: readonly string[]): Array<{ id: ExportScope; label: ReactNode }> {
  return SCOPES.map(({ id, label }) => {
    const from = id === 'last' ? names.slice(-1) : names;
    return {
      id,
      label: from.length === 0 ? label : (
        <span>{label} <span data-testid={`export-sources-${id}`} className="text-slate-500 dark:text-slate-400">({sourceNames(from)})</span></span>
      ),
    };
  });
}

function Choices<T extends string>({ legend, name, options, value, onChoose }: {
  legend: string; name: string; options: Array<{ id: T; label: ReactNode }>; value: T; onChoose: (id: T) => void;
}) {
  return (
    <fieldset className="flex flex-col gap-1.5">
      <legend className="mb-1 text-micro font-bold tracking-wider text-slate-500 uppercase dark:text-slate-400">{legend}</legend>
      {options.map((o) => (
        <label key={o.id} className="flex items-center gap-2 text-xs text-slate-700 dark:text-slate-200">
          <input type="radio" name={name} checked={value === o.id} onChange={() => onChoose(o.id)} className="accent-brand-600" />
          {o.label}
        </label>
      ))}
    </fieldset>
  );
}

function ExportForm({ close }: { close: () => void }) {
  const { state, deps, saveText } = usePage();
  const [format, setFormat] = useState<ExportFormat>(state.exportFormat);
  const [scope, setScope] = useState<ExportScope>('last');
  const [withDropped, setWithDropped] = useState(false);
  const group = useId();
  const dropped = droppedCount(state, scope);
  const choice = { format, scope, withDropped: withDropped && dropped > 0 };
  const file = exportFile(state, choice);
  return (
    <>
      <div className="grid grid-cols-2 gap-4">
        <Choices
          legend="Format"
          name={`${group}-format`}
          value={format}
          onChoose={setFormat}
          options={EXPORT_FORMATS.map((f) => ({
            id: f,
            label: <span><strong>{FORMAT_LABELS[f].name}</strong> <span className="text-slate-500 dark:text-slate-400">{FORMAT_LABELS[f].detail}</span></span>,
          }))}
        />
        <Choices
          legend="Text"
          name={`${group}-scope`}
          value={scope}
          onChoose={setScope}
          options={scopeOptions(standingBlocks(state).map((b) => b.baseName))}
        />
      </div>
      {dropped > 0 && (
        <label className="flex items-center gap-2 text-xs text-slate-700 dark:text-slate-200">
          <input type="checkbox" checked={withDropped} onChange={(e) => setWithDropped(e.target.checked)} className="accent-brand-600" />
          Include the {dropped === 1 ? 'passage' : `${dropped} passages`} dropped as repeats
        </label>
      )}
      <p data-testid="export-name" className="text-xs text-slate-600 dark:text-slate-300">
        {file ? <>Suggested file name: <code className="font-mono">{file.name}</code></> : 'The log holds no timed text yet: transcribe something first.'}
      </p>
      <div className="flex justify-end gap-2">
        <button
          type="button"
          onClick={close}
          className="rounded-xl px-4 py-2 text-xs font-bold text-slate-700 hover:bg-slate-100 dark:text-slate-200 dark:hover:bg-slate-800"
        >
          Cancel
        </button>
        <button
          type="button"
          disabled={!file}
          onClick={() => void exportTranscription(deps, saveText, choice)}
          className="rounded-xl bg-brand-600 px-4 py-2 text-xs font-bold text-white transition-colors hover:bg-brand-500 disabled:opacity-60"
        >
          Export…
        </button>
      </div>
    </>
  );
}

export function ExportDialog() {
  const { state, dispatch } = usePage();
  if (!openDialog(state, 'export')) return null;
  const close = () => dispatch({ type: 'exportClosed' });
  return (
    <Dialog id="export" label="Export Transcription" layer="z-50" widthClass="max-w-lg">
      <CornerClose onPress={close} />
      <DialogTitle>
        <DownloadIcon size={18} className="text-brand-500" />
        Export Transcription
      </DialogTitle>
      <ExportForm close={close} />
    </Dialog>
  );
}
