import type { ReactNode } from 'react';
import { EXPORT_FORMATS, isExportFormat } from '../timing/formats';
import { SectionHeading, Switch } from './controls';
import { DictationRows } from './DictationRows';
import { SpellingRows } from './SpellingRows';
import { GearIcon } from './icons';
import { usePage } from './page';
import { ServeRows } from './ServeRows';

function Row({ label, last = false, children }: { label: string; last?: boolean; children: ReactNode }) {
  return (
    <div
      className={`flex items-center justify-between text-xs font-semibold ${
        last ? '' : 'border-b border-slate-100 py-1.5 dark:border-slate-900'
      }`}
    >
      <span>{label}</span>
      {children}
    </div>
  );
}

function StepButton({ label, onPress, children }: { label: string; onPress: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onPress}
      className="flex h-6 w-6 items-center justify-center rounded border border-slate-200 bg-slate-100 font-black dark:border-slate-800 dark:bg-slate-900"
    >
      {children}
    </button>
  );
}

export function SettingsSection() {
  const { state, dispatch } = usePage();
  return (
    <section className="flex flex-col gap-2" aria-label="Settings Panel">
      <button
        type="button"
        aria-expanded={state.settingsExpanded}
        onClick={() => dispatch({ type: 'settingsToggled' })}
        className="group flex w-full items-center justify-between"
      >
        <SectionHeading icon={<GearIcon size={14} />}>Settings Panel</SectionHeading>
        <span className="text-micro font-bold text-slate-500 dark:text-slate-400 transition-colors dark:group-hover:text-white">
          {state.settingsExpanded ? 'Collapse ▲' : 'Expand ▼'}
        </span>
      </button>
      {state.settingsExpanded && (
        <div className="flex flex-col gap-3">
          <Row label="Word Wrap">
            <Switch label="Word Wrap" on={state.wordWrap} onToggle={() => dispatch({ type: 'wordWrapToggled' })} />
          </Row>
          <Row label="Auto-copy clipboard">
            <Switch label="Auto-copy clipboard" on={state.autoCopy} onToggle={() => dispatch({ type: 'autoCopyToggled' })} />
          </Row>
          <Row label="Append log mode">
            <Switch label="Append log mode" on={state.appendMode} onToggle={() => dispatch({ type: 'appendModeToggled' })} />
          </Row>
          <Row label="Export format">
            <select
              aria-label="Export format"
              value={state.exportFormat}
              onChange={(e) => isExportFormat(e.target.value) && dispatch({ type: 'exportFormatChosen', format: e.target.value })}
              className="rounded border border-slate-200 bg-white px-1.5 py-0.5 text-xs font-bold text-slate-900 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-100"
            >
              {/* The open list is drawn by the web view on a box of its own: each
                  option carries its colours rather than inheriting the page's text. */}
              {EXPORT_FORMATS.map((f) => (
                <option key={f} value={f} className="bg-white text-slate-900 dark:bg-slate-900 dark:text-slate-100">
                  {f.toUpperCase()}
                </option>
              ))}
            </select>
          </Row>
          <Row label="Ask for word timings">
            <Switch label="Ask for word timings" on={state.wordTimings} onToggle={() => dispatch({ type: 'wordTimingsToggled' })} />
          </Row>
          <Row label="Faster, slightly less exact">
            <Switch
              label="Faster, slightly less exact"
              on={state.fasterLessExact}
              onToggle={() => dispatch({ type: 'fasterLessExactToggled' })}
            />
          </Row>
          <Row label="Repair loops and invented text">
            <Switch label="Repair loops and invented text" on={state.loopGuard} onToggle={() => dispatch({ type: 'loopGuardToggled' })} />
          </Row>
          <Row label="Skip stretches without speech">
            <Switch label="Skip stretches without speech" on={state.skipSilence} onToggle={() => dispatch({ type: 'skipSilenceToggled' })} />
          </Row>
          <SpellingRows />
          <DictationRows />
          <ServeRows />
          <Row label={`Font Size (${state.fontSize}px)`} last>
            <div className="flex items-center gap-1.5">
              <StepButton label="Smaller font" onPress={() => dispatch({ type: 'fontSizeStepped', delta: -1 })}>-</StepButton>
              <StepButton label="Larger font" onPress={() => dispatch({ type: 'fontSizeStepped', delta: 1 })}>+</StepButton>
            </div>
          </Row>
        </div>
      )}
    </section>
  );
}
