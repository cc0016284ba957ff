import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './components/App';
import { onNativeEvent } from './core/events';
import { callNative, isNativeBridgePresent, nativeCommands } from './core/native';
import { browserPrefStore, initialState } from './state/preferences';
import { createStore } from './state/store';
import { buildSettings } from './settings';
import { systemClipboard } from './clipboard';
import { downloadText } from './download';
import type { FlowDeps } from './flows/deps';
import { createFileQueue } from './flows/queue';
import { transcribeFilePath } from './flows/transcription';
import { Player } from './player/player';

function safeLocalStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

const prefs = browserPrefStore(safeLocalStorage());
const prefersDark = window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
const store = createStore(initialState(prefs, prefersDark));
const clipboard = systemClipboard();
const native = nativeCommands(callNative);
const inNativeApp = isNativeBridgePresent();
const deps: FlowDeps = { store, native, events: onNativeEvent, clipboard };
const fileQueue = createFileQueue((path, stage) => transcribeFilePath(deps, path, stage));
const player = new Player({ native, events: onNativeEvent, element: new Audio() });

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App
      services={{
        store,
        prefs,
        settings: buildSettings,
        saveText: inNativeApp ? native.saveTextFile : downloadText,
        deps,
        fileQueue,
        inNativeApp,
        player,
      }}
    />
  </StrictMode>,
);
