import { useEffect, useState, type FormEvent } from 'react';
import { Switch } from './controls';
import { usePage } from './page';

/** As the native side answers `dictation_status`. */
type DictationStatus = Awaited<ReturnType<ReturnType<typeof usePage>['deps']['native']['dictationStatus']>>;

/** How dictation types into other windows: the native side's choice. */
const TYPING_BACKENDS: Record<string, string> = {
  'x11-xtest': 'X11 keyboard (XTest)',
  'wayland-virtual-keyboard': 'Wayland virtual keyboard',
  'portal-remote-desktop': 'Desktop portal keyboard (Remote Desktop)',
  clipboard: 'Clipboard (paste with Ctrl+V)',
};

const rowClass = 'flex items-center justify-between gap-2 border-b border-slate-100 py-1.5 text-xs font-semibold dark:border-slate-900';
const fieldClass =
  'rounded border border-slate-200 bg-white px-1.5 py-0.5 text-xs font-bold text-slate-900 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-100';

/** The typing backend in use and the global shortcut, asked of the native side once the panel opens,
 *  and how a dictation types, kept with the page's preferences. */
export function DictationRows() {
  const { deps, inNativeApp, state, dispatch } = usePage();
  const [status, setStatus] = useState<DictationStatus | null>(null);
  const [keys, setKeys] = useState('');
  const [mode, setMode] = useState('toggle');
  const [problem, setProblem] = useState('');
  useEffect(() => {
    if (!inNativeApp) return;
    let live = true;
    deps.native.dictationStatus().then(
      (read) => {
        if (!live) return;
        setStatus(read);
        setKeys(read.shortcut);
        setMode(read.shortcutMode === 'hold' ? 'hold' : 'toggle');
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [deps, inNativeApp]);

  const apply = (e: FormEvent) => {
    e.preventDefault();
    deps.native.setDictationShortcut(keys.trim(), mode).then(
      () => setProblem(''),
      (failure: unknown) => setProblem(String(failure)),
    );
  };

  return (
    <>
      <div className={rowClass}>
        <span>Dictation types with</span>
        <span data-testid="dictation-backend" className="font-bold text-slate-500 dark:text-slate-400">
          {inNativeApp ? (status ? (TYPING_BACKENDS[status.backend] ?? status.backend) : '') : 'the desktop app only'}
        </span>
      </div>
      {inNativeApp && (
        <form className={`${rowClass} flex-wrap`} onSubmit={apply} aria-label="Dictation shortcut">
          <span>Dictation shortcut</span>
          <span className="flex items-center gap-1">
            <input aria-label="Dictation shortcut keys" placeholder="Ctrl+Alt+D" value={keys}
              onChange={(e) => setKeys(e.target.value)} className={`${fieldClass} w-24`} />
            <select aria-label="Dictation shortcut mode" value={mode} onChange={(e) => setMode(e.target.value)} className={fieldClass}>
              <option value="toggle">toggle</option>
              <option value="hold">hold to talk</option>
            </select>
            <button type="submit" className={fieldClass}>Set</button>
          </span>
          {problem !== '' && <span role="alert" className="w-full text-rose-600 dark:text-rose-400">{problem}</span>}
        </form>
      )}
      {inNativeApp && (
        <>
          <div className={rowClass}>
            <span>Press Enter after dictation</span>
            <Switch label="Press Enter after dictation" on={state.dictationPressEnter}
              onToggle={() => dispatch({ type: 'dictationPressEnterToggled' })} />
          </div>
          <div className={rowClass}>
            <span>Type when dictation stops</span>
            <Switch label="Type when dictation stops" on={state.dictationTypeAtStop}
              onToggle={() => dispatch({ type: 'dictationTypeAtStopToggled' })} />
          </div>
          <div className={rowClass}>
            <span>Paste the dictation</span>
            <Switch label="Paste the dictation" on={state.dictationPaste}
              onToggle={() => dispatch({ type: 'dictationPasteToggled' })} />
          </div>
        </>
      )}
    </>
  );
}
