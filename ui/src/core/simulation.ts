// Simulation mode (a page without the native side): an answer for every
// command, typed as its reply, so a command without one does not compile.
// Transcriptions report progress and segments as the native side does, and a
// cancel stops them, so the page's progress view can be exercised in a plain browser.
import type { CommandName, CommandReplies, NativeEvents } from './commands.gen';

/** The simulated text with its timing, as the engine would give it: sent as
 *  segment events while it runs and in the reply, for the timed view and export. */
export const SIMULATED_SEGMENTS = [
  { start: 0, end: 1.8, text: ' [Web Simulation Mode]' },
  { start: 1.8, end: 4.6, text: ' This is a simulated transcription.' },
  { start: 4.6, end: 9.24, text: ' Real offline Whisper transcription needs the app run as the installed desktop application.' },
];

export const SIMULATED_TEXT =
  SIMULATED_SEGMENTS[0].text.trim() + '\n' + SIMULATED_SEGMENTS.slice(1).map((s) => s.text).join('').trim();

type Transcription = CommandReplies['transcribe_local_file'];

export const SIMULATED_DEVICES = [
  { index: 0, name: 'Default System Microphone' },
  { index: 1, name: 'USB Audio Device - Mic Input' },
  { index: 2, name: 'Built-in Audio Analog Stereo' },
];

export const SIMULATION_DELAY_MS = 2000;

const MB = 1024 * 1024;

/** The model folder the simulation shows: some models there, one half
 *  downloaded, and a checkpoint of the user's own after the official ones. */
export const SIMULATED_MODELS: CommandReplies['list_models'] = {
  folder: '~/.cache/whisper',
  freeBytes: 20480 * MB,
  models: [
    ...([
      ['tiny.en', 'Tiny English', 75571315, true, false, 0],
      ['tiny', 'Tiny', 75572083, true, true, 0],
      ['base.en', 'Base English', 145261783, false, false, 0],
      ['base', 'Base', 145262807, true, true, 0],
      ['small.en', 'Small English', 483615683, false, false, 0],
      ['small', 'Small', 483617219, false, true, 120 * MB],
      ['medium.en', 'Medium English', 1528006491, false, false, 0],
      ['medium', 'Medium', 1528008539, false, true, 0],
      ['large-v1', 'Large v1', 3086999982, false, true, 0],
      ['large-v2', 'Large v2', 3086999982, false, true, 0],
      ['large', 'Large (v3)', 3087371615, false, true, 0],
      ['turbo', 'Turbo (large-v3-turbo)', 0, false, true, 0],
    ] as const).map(([name, label, sizeBytes, installed, multilingual, partialBytes]) => ({
      name, label, sizeBytes, installed, present: installed, multilingual, partialBytes,
      downloading: false, vocabularyMissing: false, own: false,
    })),
    {
      name: 'my-own', label: 'my-own (your own)', sizeBytes: 151252367, installed: true, present: true,
      multilingual: true, partialBytes: 0, downloading: false, vocabularyMissing: false, own: true,
    },
  ],
};

function send<N extends keyof NativeEvents>(name: N, detail: NativeEvents[N]): void {
  // Outside a browser (unit tests of the simulated answers) there is nobody to tell.
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(`lumaro:${name}`, { detail }));
}

interface Running {
  fail: (message: string) => void;
  timers: ReturnType<typeof setTimeout>[];
}

/** One simulated call after another, as the native lane runs them. */
export function simulatedTranscriber(durationMs: number) {
  const running = new Set<Running>();
  let jobs = 0;
  let lane: Promise<unknown> = Promise.resolve();

  function run(): Promise<Transcription> {
    const job = `sim-${++jobs}`;
    const total = SIMULATED_SEGMENTS[SIMULATED_SEGMENTS.length - 1].end;
    const step = durationMs / (SIMULATED_SEGMENTS.length + 1);
    const started = Date.now();
    return new Promise<Transcription>((resolve, reject) => {
      const entry: Running = { fail: reject, timers: [] };
      running.add(entry);
      const progress = (phase: string, done: number) => {
        const elapsedMs = Date.now() - started;
        const etaMs = done > 0 ? (elapsedMs * (total - done)) / done : -1;
        send('progress', { job, file: '', phase, done, total, elapsedMs, etaMs });
      };
      progress('loading', 0);
      SIMULATED_SEGMENTS.forEach((segment, i) => {
        entry.timers.push(setTimeout(() => {
          if (i === 0) progress('transcribing', 0);
          send('segment', { job, ...segment });
          progress('transcribing', segment.end);
        }, step * (i + 1)));
      });
      entry.timers.push(setTimeout(() => {
        running.delete(entry);
        resolve({ text: SIMULATED_TEXT, language: 'en', segments: SIMULATED_SEGMENTS });
      }, durationMs));
      entry.fail = (message) => {
        entry.timers.forEach(clearTimeout);
        running.delete(entry);
        reject(message);
      };
    });
  }

  let cancelledBefore = 0;
  let calls = 0;
  return {
    transcribe(): Promise<Transcription> {
      const number = ++calls;
      const result = lane.then(() => (number <= cancelledBefore ? Promise.reject('Transcription cancelled') : run()));
      lane = result.catch(() => undefined);
      return result;
    },
    cancel(): void {
      cancelledBefore = calls;
      for (const entry of [...running]) entry.fail('Transcription cancelled');
    },
  };
}

export type SimulatedAnswers = { [N in CommandName]: () => Promise<CommandReplies[N]> };

/** What each command answers in simulation mode. Nothing fails there, except
 *  what only the desktop app can do. */
export function simulatedAnswers(delayMs = SIMULATION_DELAY_MS): SimulatedAnswers {
  const jobs = simulatedTranscriber(delayMs);
  const now = <T>(value: T) => Promise.resolve(value);
  // What a recorder or a speech program would do takes a while, then succeeds.
  const later = <T>(value: T) => new Promise<T>((resolve) => setTimeout(() => resolve(value), delayMs));
  return {
    transcribe_audio_base64: () => jobs.transcribe(),
    transcribe_local_file: () => jobs.transcribe(),
    start_native_recording: () => later('Recording started'),
    stop_native_recording: () => jobs.transcribe(),
    list_audio_devices: () => now({ devices: SIMULATED_DEVICES }),
    speak_text: () => later(null),
    stop_speak: () => later(null),
    check_tts_availability: () => now(true),
    get_model_folder_path: () => now(SIMULATED_MODELS.folder),
    open_model_folder: () => later(null),
    start_live_recording: () => later('Recording started'),
    cancel_transcription: () => {
      jobs.cancel();
      return now(null);
    },
    // A browser has no save dialog to offer: nothing is saved, as when cancelled.
    save_text_file: () => now(''),
    choose_audio_files: () => now([]),
    choose_model_file: () => now(''),
    take_opened_files: () => now([]),
    list_models: () => now(SIMULATED_MODELS),
    download_model: () => now(null),
    cancel_download: () => now(null),
    delete_model: () => now({ freedBytes: 0 }),
    import_model: () => Promise.reject('Adding a model needs the desktop app.'),
    set_api_server: () => Promise.reject('Serving other apps needs the desktop app.'),
    set_dictation_settings: () => now(null),
    dictation_status: () => Promise.reject('Dictation needs the desktop app.'),
    set_dictation_shortcut: () => now(null),
    // Without the engine nothing counts the prompt's tokens, and nothing is transcribed with it.
    set_spelling_settings: () => now({ kept: 0, dropped: [] }),
    open_media: () => now({ token: 'simulated', url: simulatedAudioUrl(), converted: false }),
    media_waveform: () => now({ duration: SIMULATED_AUDIO_SECONDS, peaks: simulatedPeaks(400) }),
    convert_media: () => now({ token: 'simulated', url: simulatedAudioUrl(), converted: true }),
    forget_media: () => now(null),
    keep_recording: () => now('simulated-recording.wav'),
  };
}

/** The simulated transcription's audio: a tone per segment, each quieter
 *  than the one before, with a short gap between them. */
export const SIMULATED_AUDIO_SECONDS = SIMULATED_SEGMENTS[SIMULATED_SEGMENTS.length - 1].end;
const SIMULATED_RATE = 8000;

function simulatedLevel(seconds: number): number {
  const i = SIMULATED_SEGMENTS.findIndex((s) => seconds >= s.start && seconds < s.end);
  if (i < 0 || seconds > SIMULATED_SEGMENTS[i].end - 0.1) return 0;
  return 0.6 / (i + 1);
}

export function simulatedPeaks(buckets: number): number[] {
  return Array.from({ length: buckets }, (_, b) => simulatedLevel(((b + 0.5) * SIMULATED_AUDIO_SECONDS) / buckets));
}

let simulatedUrl: string | undefined;

function simulatedAudioUrl(): string {
  if (simulatedUrl !== undefined) return simulatedUrl;
  const samples = Math.round(SIMULATED_AUDIO_SECONDS * SIMULATED_RATE);
  const wav = new DataView(new ArrayBuffer(44 + samples * 2));
  const text = (at: number, s: string) => [...s].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF'); wav.setUint32(4, 36 + samples * 2, true); text(8, 'WAVEfmt ');
  wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 1, true);
  wav.setUint32(24, SIMULATED_RATE, true); wav.setUint32(28, SIMULATED_RATE * 2, true);
  wav.setUint16(32, 2, true); wav.setUint16(34, 16, true); text(36, 'data'); wav.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) {
    const t = i / SIMULATED_RATE;
    wav.setInt16(44 + i * 2, Math.round(simulatedLevel(t) * 32767 * Math.sin(2 * Math.PI * 440 * t)), true);
  }
  simulatedUrl = URL.createObjectURL(new Blob([wav.buffer], { type: 'audio/wav' }));
  return simulatedUrl;
}
