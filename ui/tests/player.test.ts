import { describe, expect, test } from 'vitest';
import { onNativeEvent } from '../src/core/events';
import { nativeCommands } from '../src/core/native';
import { positionText, spanAt, spokenPosition, stepRate } from '../src/player/follow';
import { Player, type MediaElement, type PlayerView } from '../src/player/player';
import { heardAt } from '../src/player/review';
import type { TimedBlock } from '../src/timing/segments';
import { flowSetup, settle } from './support';

/** An audio element that loads, fails and plays as the test tells it. */
class FakeElement implements MediaElement {
  src = '';
  currentTime = 0;
  duration = NaN;
  paused = true;
  seeking = false;
  error: { code: number } | null = null;
  playbackRate = 1;
  preservesPitch = false;
  preload = '';
  seeks: number[] = [];
  loads: string[] = [];
  private listeners = new Map<string, Array<() => void>>();
  play = async () => {
    this.paused = false;
  };
  pause = () => {
    const was = !this.paused;
    this.paused = true;
    if (was) this.fire('pause');
  };
  load = () => {
    this.loads.push(this.src);
  };
  addEventListener(type: string, listener: () => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  fire(type: string) {
    for (const l of this.listeners.get(type) ?? []) l();
  }
  loaded(duration: number) {
    this.duration = duration;
    this.fire('loadedmetadata');
  }
  failed(code: number) {
    this.error = { code };
    this.fire('error');
  }
}

const BLOCK: TimedBlock = {
  id: 'b1', baseName: 'talk', language: 'en', text: 'One. Two.', source: '/audio/talk.m4a',
  segments: [{ start: 0, end: 2, text: ' One.' }, { start: 2.5, end: 4, text: ' Two.' }],
};

function setup() {
  const { native, send } = flowSetup();
  const element = new FakeElement();
  let clock = 10_000;
  const ticks: Array<() => void> = [];
  const player = new Player({
    native: nativeCommands(native.call), events: onNativeEvent, element,
    now: () => clock,
    every: (_ms, tick) => {
      ticks.push(tick);
      return () => ticks.splice(ticks.indexOf(tick), 1);
    },
  });
  /** The block's audio loaded, `duration` seconds long. */
  const loaded = async (duration: number) => {
    const loading = player.load(BLOCK);
    native.answer('open_media', SOURCE);
    await settle();
    element.loaded(duration);
    expect(await loading).toBe(true);
  };
  return { native, send, element, player, ticks, loaded, advance: (ms: number) => (clock += ms) };
}

const SOURCE = JSON.stringify({ token: 'tok', url: 'lumaro://localhost/media/tok', converted: false });

describe('the player', () => {
  test('loads by token, then plays, follows the element and pauses', async () => {
    const { native, element, player, ticks } = setup();
    const loading = player.load(BLOCK);
    expect(player.getSnapshot().status).toBe('loading');
    expect(native.calls[0]).toMatchObject({ name: 'open_media', args: { filePath: '/audio/talk.m4a' } });
    native.answer('open_media', SOURCE);
    await settle();
    expect(element.loads).toEqual(['lumaro://localhost/media/tok']);
    element.loaded(4);
    expect(await loading).toBe(true);
    expect(player.getSnapshot()).toMatchObject({ status: 'ready', duration: 4, block: 'b1', token: 'tok' });
    expect(element.preservesPitch).toBe(true);

    await player.play();
    expect(player.getSnapshot().playing).toBe(true);
    expect(ticks).toHaveLength(1);
    element.currentTime = 2.7;
    ticks[0]();
    expect(player.getSnapshot().position).toBe(2.7);
    player.pause();
    expect(player.getSnapshot()).toMatchObject({ playing: false, position: 2.7 });
    expect(ticks).toHaveLength(0);
  });

  test('the same transcription is not loaded twice; a failure to open is shown', async () => {
    const { native, player } = setup();
    const first = player.load(BLOCK);
    expect(player.load(BLOCK)).toBe(first);
    native.fail('open_media', '"/audio/talk.m4a" was not opened in this app, so it cannot be played');
    expect(await first).toBe(false);
    expect(player.getSnapshot()).toMatchObject({ status: 'failed', message: '"/audio/talk.m4a" was not opened in this app, so it cannot be played' });
    expect(await setup().player.load({ ...BLOCK, source: undefined })).toBe(false);
  });

  test('a format the web view cannot play is converted once, with its progress, then played', async () => {
    const { native, send, element, player } = setup();
    const loading = player.load(BLOCK);
    native.answer('open_media', SOURCE);
    await settle();
    element.failed(4);
    await settle();
    expect(player.getSnapshot().status).toBe('converting');
    expect(native.calls.map((c) => c.name)).toEqual(['open_media', 'convert_media']);
    send('media-conversion', { token: 'tok', done: 30, total: 120, state: 'running', message: '' });
    send('media-conversion', { token: 'other', done: 90, total: 120, state: 'running', message: '' });
    expect(player.getSnapshot().message).toBe('Converting the audio for playback... 25%');
    native.answer('convert_media', JSON.stringify({ token: 'tok', url: 'lumaro://localhost/media/tok', converted: true }));
    await settle();
    expect(element.loads[1]).toBe('lumaro://localhost/media/tok?converted');
    // A converted copy that fails too is not converted again.
    element.failed(4);
    expect(await loading).toBe(false);
    expect(player.getSnapshot()).toMatchObject({ status: 'failed', message: 'The audio could not be played.' });
    expect(native.calls).toHaveLength(2);
  });

  test('a file that sat loaded is loaded again before its first Play, not before later ones', async () => {
    const { element, player, advance, loaded } = setup();
    await loaded(4);
    player.seek(2.5);
    advance(5000);
    const playing = player.play();
    expect(element.loads).toHaveLength(2);
    expect(element.paused).toBe(true);
    element.currentTime = 0;
    element.loaded(4);
    await playing;
    expect(element.currentTime).toBe(2.5);
    expect(player.getSnapshot().playing).toBe(true);
    player.pause();
    advance(5000);
    await player.play();
    expect(element.loads).toHaveLength(2);
  });

  test('a Play just after loading plays at once', async () => {
    const { element, player, loaded } = setup();
    await loaded(4);
    await player.play();
    expect(element.loads).toHaveLength(1);
    expect(player.getSnapshot().playing).toBe(true);
  });

  test('seeking, skipping, speed and a loop stay within the audio', async () => {
    const { element, player, ticks, loaded } = setup();
    await loaded(4);
    player.skip(-5);
    expect(element.currentTime).toBe(0);
    player.seek(9);
    expect(element.currentTime).toBe(4);
    player.setRate(3);
    expect(player.getSnapshot().rate).toBe(2);
    player.setRate(0.1);
    expect(element.playbackRate).toBe(0.5);

    player.setLoop(BLOCK.segments[1]);
    expect(element.currentTime).toBe(2.5);
    await player.play();
    element.currentTime = 4.01;
    ticks[0]();
    expect(element.currentTime).toBe(2.5);
    player.setLoop(null);
    element.currentTime = 4.01;
    ticks[0]();
    expect(element.currentTime).toBe(4.01);
  });

  test('a seek sent while the element still seeks waits for it to end', async () => {
    const { element, player, loaded } = setup();
    await loaded(60);
    player.seek(10);
    expect(element.currentTime).toBe(10);
    element.seeking = true;
    player.skip(5);
    player.skip(5);
    expect(element.currentTime).toBe(10);
    expect(player.getSnapshot().position).toBe(20);
    element.seeking = false;
    element.fire('seeked');
    expect(element.currentTime).toBe(20);
    element.fire('seeked');
    expect(player.getSnapshot().position).toBe(20);
  });

  test('playing is what the element does, whatever its promise', async () => {
    const { element, player, loaded } = setup();
    await loaded(60);
    element.play = () => {
      element.paused = false;
      return new Promise<void>(() => undefined);
    };
    void player.play();
    expect(player.getSnapshot().playing).toBe(true);
    player.pause();
    element.play = () => Promise.reject(new Error('NotAllowedError: the user has not interacted'));
    await player.play();
    expect(player.getSnapshot()).toMatchObject({ playing: false, message: 'Error: NotAllowedError: the user has not interacted' });
  });

  test('the position is said on request, anew each time', async () => {
    const { player, loaded } = setup();
    await loaded(65);
    player.seek(61.5);
    player.announce();
    const first = player.getSnapshot().announcement;
    expect(first).toBe('Position 1 minute 1 second of 1 minute 5 seconds');
    player.announce();
    expect(player.getSnapshot().announcement).not.toBe(first);
    player.unload();
    expect(player.getSnapshot()).toMatchObject({ status: 'empty', block: null });
  });
});

describe('following', () => {
  const spans = [{ start: 0, end: 2 }, { start: 2.5, end: 4 }, { start: 4, end: 6 }];
  test.each([
    { t: -0.1, at: -1 },
    { t: 0, at: 0 },
    { t: 2.2, at: 0 },
    { t: 2.5, at: 1 },
    { t: 4, at: 2 },
    { t: 6.4, at: 2 },
    { t: 6.6, at: -1 },
  ])('at $t s the span is $at', ({ t, at }) => {
    expect(spanAt(spans, t)).toBe(at);
  });

  test.each([
    { rate: 1, direction: 1 as const, next: 1.25 },
    { rate: 2, direction: 1 as const, next: 2 },
    { rate: 0.5, direction: -1 as const, next: 0.5 },
    { rate: 0.75, direction: -1 as const, next: 0.5 },
    { rate: 1.1, direction: 1 as const, next: 1.25 },
  ])('speed $rate steps to $next', ({ rate, direction, next }) => {
    expect(stepRate(rate, direction)).toBe(next);
  });

  test('positions read as a clock and as words', () => {
    expect([positionText(0), positionText(65.9), positionText(3723)]).toEqual(['0:00', '1:05', '1:02:03']);
    expect(spokenPosition(3661)).toBe('1 hour 1 minute 1 second');
  });
});


describe('what is being heard', () => {
  const worded: TimedBlock = {
    ...BLOCK,
    segments: [
      { start: 0, end: 2, text: ' One two.', words: [{ word: ' One', start: 0.1, end: 0.8, probability: 1 }, { word: ' two.', start: 1, end: 1.9, probability: 1 }] },
      { start: 2.5, end: 4, text: ' Three.' },
    ],
  };
  const view = (position: number, change: Partial<PlayerView> = {}): PlayerView => ({
    block: 'b1', status: 'ready', message: '', playing: true, position, duration: 4, rate: 1, loop: null, token: 't',
    follow: true, announcement: '', ...change,
  });
  test.each([
    { name: 'the first word', at: 0.5, heard: { block: 'b1', segment: 0, word: 0 } },
    { name: 'between two words, the one just said', at: 0.9, heard: { block: 'b1', segment: 0, word: 0 } },
    { name: 'before the first word', at: 0.05, heard: { block: 'b1', segment: 0, word: -1 } },
    { name: 'a segment without word timings', at: 3, heard: { block: 'b1', segment: 1, word: -1 } },
  ])('$name', ({ at, heard }) => {
    expect(heardAt(worded, view(at))).toEqual(heard);
  });
  test('nothing while another file or nothing is loaded', () => {
    expect(heardAt(worded, view(1, { block: 'other' }))).toBeNull();
    expect(heardAt(worded, view(1, { status: 'loading' }))).toBeNull();
    expect(heardAt(undefined, view(1))).toBeNull();
  });
});
