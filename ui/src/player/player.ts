// The player behind the player bar: one audio element for the transcription
// being reviewed, fed from the native side's media address (served by byte
// range, so a long file never enters the page), and a view of its state for
// React. Independent of React so that its states can be tested with a fake element.
import type { NativeCommands } from '../core/native';
import type { NativeEventSource } from '../flows/deps';
import { failureText } from '../flows/notify';
import type { TimedBlock } from '../timing/segments';
import { MAX_RATE, MIN_RATE, spokenPosition, type Span } from './follow';

/** What the player needs of an HTMLAudioElement. */
export interface MediaElement {
  src: string;
  currentTime: number;
  readonly duration: number;
  readonly paused: boolean;
  readonly seeking: boolean;
  readonly error: { code: number; message?: string } | null;
  playbackRate: number;
  preservesPitch: boolean;
  preload: string;
  play(): Promise<void>;
  pause(): void;
  load(): void;
  addEventListener(type: string, listener: () => void): void;
}

export type PlayerStatus = 'empty' | 'loading' | 'converting' | 'ready' | 'failed';

export interface PlayerView {
  /** The transcription whose audio is loaded. */
  block: string | null;
  status: PlayerStatus;
  /** Why it failed, or how far a conversion has got. */
  message: string;
  playing: boolean;
  position: number;
  duration: number;
  rate: number;
  /** The span played over and over, when a segment is looped. */
  loop: Span | null;
  token: string;
  /** The timed view keeps the line being heard in view. */
  follow: boolean;
  /** The position said on request, for the live region; a new text each time. */
  announcement: string;
}

export const SKIP_SECONDS = 5;
// While playing the position is read this often: the highlight moves on
// within a frame or two of its word.
const TICK_MS = 50;
// A file loaded longer ago than this is loaded again before its first Play:
// this WebKit and GStreamer were seen to schedule a preloaded element's first
// samples as far ahead as it had waited (5.2 s after 5 s).
const STALE_MS = 1000;


const MEDIA_ERR_DECODE = 3;
const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

export interface PlayerDeps {
  native: Pick<NativeCommands, 'openMedia' | 'convertMedia'>;
  events: NativeEventSource;
  element: MediaElement;
  now?: () => number;
  every?: (ms: number, tick: () => void) => () => void;
}

const EMPTY: PlayerView = {
  block: null, status: 'empty', message: '', playing: false, position: 0, duration: 0, rate: 1, loop: null, token: '',
  follow: true, announcement: '',
};

export class Player {
  private view: PlayerView = EMPTY;
  private readonly listeners = new Set<() => void>();
  private readonly el: MediaElement;
  private readonly now: () => number;
  private readonly every: (ms: number, tick: () => void) => () => void;
  private stopTicking: (() => void) | null = null;
  private pendingSeek: number | null = null;
  private loadedAt = 0;
  private played = false;
  private loading: Promise<boolean> | null = null;
  private converted = false;
  private serial = 0;
  private ready: (() => void) | null = null;
  private failedLoad: (() => void) | null = null;

  constructor(private readonly deps: PlayerDeps) {
    this.el = deps.element;
    this.now = deps.now ?? (() => performance.now());
    this.every = deps.every ?? ((ms, tick) => {
      const timer = setInterval(tick, ms);
      return () => clearInterval(timer);
    });
    this.el.preload = 'auto';
    this.el.preservesPitch = true;
    this.el.addEventListener('loadedmetadata', () => this.ready?.());
    this.el.addEventListener('error', () => this.failedLoad?.());
    this.el.addEventListener('play', () => this.started());
    this.el.addEventListener('ended', () => this.stopped());
    this.el.addEventListener('pause', () => this.stopped());
    this.el.addEventListener('durationchange', () => this.set({ duration: this.knownDuration() }));
    this.el.addEventListener('seeked', () => this.seeked());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): PlayerView => this.view;

  private set(change: Partial<PlayerView>): void {
    const next = { ...this.view, ...change };
    if (Object.keys(change).every((k) => next[k as keyof PlayerView] === this.view[k as keyof PlayerView])) return;
    this.view = next;
    for (const listener of this.listeners) listener();
  }

  private knownDuration(): number {
    return Number.isFinite(this.el.duration) && this.el.duration > 0 ? this.el.duration : this.view.duration;
  }

  /** Loads a transcription's audio (once; again only for another one).
   *  Resolves with whether it can be played. */
  load(block: TimedBlock): Promise<boolean> {
    if (this.view.block === block.id && this.loading) return this.loading;
    this.el.pause();
    const serial = ++this.serial;
    this.converted = false;
    this.set({ ...EMPTY, block: block.id, status: 'loading', rate: this.view.rate, follow: this.view.follow });
    if (block.source === undefined) {
      this.set({ status: 'failed', message: 'This transcription has no audio file to play.' });
      this.loading = Promise.resolve(false);
      return this.loading;
    }
    this.loading = this.open(block.source, serial);
    return this.loading;
  }

  private async open(source: string, serial: number): Promise<boolean> {
    let media;
    try {
      media = await this.deps.native.openMedia(source);
    } catch (failure) {
      if (serial === this.serial) this.set({ status: 'failed', message: failureText(failure) });
      return false;
    }
    if (serial !== this.serial) return false;
    this.set({ token: media.token });
    this.converted = media.converted;
    return this.attach(media.url, serial);
  }

  private attach(url: string, serial: number): Promise<boolean> {
    return new Promise<boolean>((done) => {
      this.ready = () => {
        this.ready = this.failedLoad = null;
        if (serial !== this.serial) return done(false);
        this.el.playbackRate = this.view.rate;
        this.loadedAt = this.now();
        this.played = false;
        this.set({ status: 'ready', message: '', duration: this.knownDuration() });
        done(true);
      };
      this.failedLoad = () => {
        this.ready = this.failedLoad = null;
        if (serial !== this.serial) return done(false);
        const code = this.el.error?.code ?? 0;
        if (!this.converted && (code === MEDIA_ERR_SRC_NOT_SUPPORTED || code === MEDIA_ERR_DECODE)) {
          done(this.convert(serial));
          return;
        }
        const said = this.el.error?.message?.trim();
        this.set({ status: 'failed', message: `The audio could not be played${said ? `: ${said}` : '.'}` });
        done(false);
      };
      this.el.src = url;
      this.el.load();
    });
  }

  /** The web view cannot play this format: the native side converts it once. */
  private async convert(serial: number): Promise<boolean> {
    this.converted = true;
    const token = this.view.token;
    this.set({ status: 'converting', message: 'Converting the audio for playback...' });
    const stop = this.deps.events('media-conversion', (d) => {
      if (d.token !== token || d.state !== 'running' || serial !== this.serial) return;
      const percent = d.total > 0 ? ` ${Math.floor((100 * d.done) / d.total)}%` : '';
      this.set({ message: `Converting the audio for playback...${percent}` });
    });
    try {
      const media = await this.deps.native.convertMedia(token);
      if (serial !== this.serial) return false;
      // Another address than the one that failed, so nothing cached of it is reused.
      return await this.attach(`${media.url}?converted`, serial);
    } catch (failure) {
      if (serial === this.serial) this.set({ status: 'failed', message: failureText(failure) });
      return false;
    } finally {
      stop();
    }
  }

  async play(): Promise<void> {
    if (this.view.status !== 'ready') return;
    // A pipeline that has never played schedules its first sound as late as
    // it sat loaded (neither a seek nor a silent run spares it that): loaded
    // again, it sounds at once.
    if (!this.played && this.now() - this.loadedAt > STALE_MS && !(await this.reload())) return;
    this.played = true;
    // Playing as soon as the element says so: this WebKit was seen to play
    // on while its play() promise never settled (ready state stuck at 2).
    const started = this.el.play();
    if (!this.el.paused) this.started();
    try {
      await started;
    } catch (failure) {
      if (this.el.paused) this.stopped();
      this.set({ message: failureText(failure) });
    }
  }

  private reload(): Promise<boolean> {
    const at = this.pendingSeek ?? this.el.currentTime;
    const serial = this.serial;
    return new Promise<boolean>((done) => {
      this.ready = () => {
        this.ready = this.failedLoad = null;
        this.el.currentTime = at;
        this.loadedAt = this.now();
        done(serial === this.serial);
      };
      this.failedLoad = () => {
        this.ready = this.failedLoad = null;
        done(false);
      };
      this.el.load();
    });
  }

  private started(): void {
    if (this.view.playing) return;
    this.set({ playing: true, message: '' });
    this.stopTicking?.();
    this.stopTicking = this.every(TICK_MS, () => this.tick());
  }

  pause(): void {
    this.el.pause();
    this.stopped();
  }

  toggle(): Promise<void> {
    if (this.view.playing) {
      this.pause();
      return Promise.resolve();
    }
    return this.play();
  }

  private stopped(): void {
    this.stopTicking?.();
    this.stopTicking = null;
    this.set({ playing: false, position: this.el.currentTime });
  }

  /** Reads the element's position; a looped span starts over at its end. */
  tick(): void {
    const loop = this.view.loop;
    if (loop && this.el.currentTime >= loop.end) this.el.currentTime = loop.start;
    this.set({ position: this.el.currentTime });
  }

  seek(seconds: number): void {
    if (this.view.status !== 'ready') return;
    const end = this.knownDuration();
    const to = Math.max(0, end > 0 ? Math.min(seconds, end) : seconds);
    // One seek at a time: this WebKit left an element that was sent a second
    // seek before the first ended seeking for good, and Play then never began.
    if (this.el.seeking) this.pendingSeek = to;
    else this.el.currentTime = to;
    this.set({ position: to });
  }

  private seeked(): void {
    if (this.pendingSeek !== null) {
      this.el.currentTime = this.pendingSeek;
      this.pendingSeek = null;
      return;
    }
    this.set({ position: this.el.currentTime });
  }

  skip(seconds: number): void {
    this.seek((this.pendingSeek ?? this.el.currentTime) + seconds);
  }

  setRate(rate: number): void {
    const r = Math.min(MAX_RATE, Math.max(MIN_RATE, rate));
    this.el.playbackRate = r;
    this.el.preservesPitch = true;
    this.set({ rate: r });
  }

  /** Loops `span` (from its start), or stops looping with null. */
  setLoop(span: Span | null): void {
    this.set({ loop: span ? { start: span.start, end: span.end } : null });
    if (span && (this.el.currentTime < span.start || this.el.currentTime >= span.end)) this.seek(span.start);
  }

  /** Forgets the audio, as when its transcription leaves the log. */
  unload(): void {
    this.serial++;
    this.el.pause();
    this.stopped();
    this.loading = null;
    this.el.src = '';
    this.set({ ...EMPTY, rate: this.view.rate, follow: this.view.follow });
  }

  setFollow(follow: boolean): void {
    this.set({ follow });
  }

  /** Says where the playback is, through the player's live region. */
  announce(): void {
    const { position, duration } = this.view;
    const said = `Position ${spokenPosition(position)} of ${spokenPosition(duration)}`;
    // The same words twice would not be read again: a no-break space tells them apart.
    this.set({ announcement: said === this.view.announcement ? `${said}\u00a0` : said });
  }
}
