import micLogo from '../assets/mic.png';
import { APP_VERSION } from '../state/catalog';
import { ariaKeys } from '../keyboard/shortcuts';
import { HeartIcon, MoonIcon, SunIcon } from './icons';
import { usePage } from './page';

function NavButton({ onPress, keys, children }: { onPress: () => void; keys?: string; children: string }) {
  return (
    <button
      type="button"
      aria-keyshortcuts={keys}
      onClick={onPress}
      className="text-xs font-bold text-slate-500 transition-colors hover:text-slate-900 dark:text-slate-400 dark:hover:text-white"
    >
      {children}
    </button>
  );
}

export function Header() {
  const { state, dispatch } = usePage();
  return (
    <header className="flex h-14 shrink-0 items-center justify-between border-b border-slate-200 bg-white px-6 dark:border-slate-800 dark:bg-slate-900">
      <div className="flex items-center gap-6">
        <div className="flex items-center gap-3">
          <div className="flex h-9 w-9 items-center justify-center rounded-xl border border-brand-500/20 bg-brand-500/10 dark:bg-brand-600/20">
            <img src={micLogo} alt="Lumaro Rorev logo" className="h-6 w-6 object-contain" draggable={false} />
          </div>
          <div>
            <div className="flex items-center gap-1.5">
              <h1 className="text-sm font-black tracking-tight text-slate-900 dark:text-white">Lumaro Rorev</h1>
              <span className="rounded bg-slate-100 px-1.5 py-0.5 text-micro font-bold text-slate-600 dark:bg-slate-800 dark:text-slate-400">
                v{APP_VERSION}
              </span>
            </div>
            <p className="text-micro text-slate-500 dark:text-slate-400">speech-to-text app</p>
          </div>
        </div>
        <nav className="hidden items-center gap-4 sm:flex" aria-label="Help">
          <NavButton keys={ariaKeys('openGuide')} onPress={() => dispatch({ type: 'guideOpened' })}>System Guide</NavButton>
          <span className="h-1.5 w-1.5 rounded-full bg-slate-200 dark:bg-slate-800" />
          <NavButton onPress={() => dispatch({ type: 'creditsOpened' })}>Credits</NavButton>
        </nav>
      </div>
      <div className="flex items-center gap-2.5">
        <button
          type="button"
          onClick={() => dispatch({ type: 'supportOpened' })}
          className="flex items-center gap-1.5 rounded-xl bg-amber-700 px-3.5 py-1.5 text-xs font-bold text-white transition-colors hover:bg-amber-800"
        >
          <HeartIcon size={12} fill="white" />
          Support Project
        </button>
        <button
          type="button"
          aria-label="Toggle theme"
          onClick={() => dispatch({ type: 'themeToggled' })}
          className="rounded-xl border border-slate-200 bg-slate-100/80 p-2 text-slate-600 transition-colors hover:bg-slate-200/80 dark:border-slate-800 dark:bg-slate-800/80 dark:text-slate-300 dark:hover:bg-slate-700/80"
        >
          {state.darkTheme ? <SunIcon size={14} /> : <MoonIcon size={14} />}
        </button>
      </div>
    </header>
  );
}
