import { useId } from 'react';
import { scanDevices } from '../flows/devices';
import { deviceLabel } from '../state/labels';
import { Chevron, SectionHeading } from './controls';
import { MicIcon, RefreshIcon } from './icons';
import { usePage } from './page';
import { MenuPopover, OptionRow, usePopover } from './popovers';

export function DeviceSection() {
  const { state, dispatch, deps } = usePage();
  const { open, trigger, toggle, onTriggerKey } = usePopover('device');
  const headingId = useId();
  const valueId = useId();
  const choose = (device: string) => dispatch({ type: 'deviceChosen', device });
  return (
    <section className="flex flex-col gap-2.5" aria-label="Input Device">
      <div className="flex items-center justify-between">
        <SectionHeading id={headingId} icon={<MicIcon size={14} />}>Input Device</SectionHeading>
        <button
          type="button"
          title="Refresh inputs list"
          aria-label="Refresh inputs list"
          onClick={() => void scanDevices(deps)}
          className="rounded-lg p-1 text-slate-500 transition-colors hover:bg-slate-100 hover:text-slate-900 dark:text-slate-400 dark:hover:bg-slate-900 dark:hover:text-white"
        >
          <RefreshIcon size={11} />
        </button>
      </div>
      <div className="relative">
        <button
          ref={trigger}
          type="button"
          aria-labelledby={`${headingId} ${valueId}`}
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={toggle}
          onKeyDown={onTriggerKey}
          className="flex w-full items-center justify-between gap-2 rounded-lg border border-slate-200 bg-white px-3 py-2 text-xs font-semibold text-slate-700 transition-colors hover:bg-slate-50 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-300 dark:hover:bg-slate-800"
        >
          <span id={valueId} className="truncate">{deviceLabel(state.selectedDevice, state.devices)}</span>
          <Chevron open={open} />
        </button>
        {open && (
          <MenuPopover label="Input devices" className="top-9 right-0 left-0 flex max-h-56 flex-col gap-1 overflow-y-auto p-2">
            <OptionRow chosen={state.selectedDevice === 'default'} onChoose={() => choose('default')}>
              Default Input Device
            </OptionRow>
            {state.devices.map((d) => (
              <OptionRow key={d.index} chosen={state.selectedDevice === String(d.index)} onChoose={() => choose(String(d.index))}>
                {d.name}
              </OptionRow>
            ))}
          </MenuPopover>
        )}
      </div>
    </section>
  );
}
