import { afterEach, describe, expect, test, vi } from 'vitest';
import { simulatedTranscriber, SIMULATED_SEGMENTS, SIMULATED_TEXT } from '../src/core/simulation';
import { cancelJob } from '../src/flows/progress';
import { listenToNative } from '../src/flows/listen';
import { openAudioFile, stopRecording } from '../src/flows/transcription';
import { IDLE_JOB, jobPercent, jobReducer, provisionalText, timeLeft, type JobAction, type JobView } from '../src/state/job';
import { READY_MESSAGE } from '../src/state/rules';
import { flowSetup, settle, isOpen } from './support';

const progress = (job: string, phase: string, done: number, total: number, etaMs = -1): JobAction => ({
  type: 'jobProgressHeard', detail: { job, file: '/home/me/talk.mp3', phase, done, total, elapsedMs: 0, etaMs },
});
const segment = (job: string, text: string): JobAction => ({ type: 'jobSegmentHeard', detail: { job, start: 0, end: 1, text } });
const run = (actions: JobAction[], from: JobView = IDLE_JOB) => actions.reduce(jobReducer, from);

describe('the job view', () => {
  test('progress and segments of the running job add up; done never goes back', () => {
    const job = run([
      { type: 'jobCallStarted' },
      progress('job-1', 'loading', 0, 0),
      progress('job-1', 'transcribing', 0, 120),
      segment('job-1', ' Hello'),
      progress('job-1', 'transcribing', 60, 120, 30000),
      segment('job-1', ' world.'),
      progress('job-1', 'transcribing', 30, 120, 20000),
    ]);
    expect(job).toMatchObject({ calls: 1, id: 'job-1', phase: 'transcribing', done: 60, total: 120, etaMs: 20000 });
    expect(provisionalText(job)).toBe('Hello world.');
    expect(jobPercent(job)).toBe(50);
  });

  test.each([
    { name: 'a reply replaces the provisional text', cancelled: false, expected: { calls: 0, segments: [], cancelled: false } },
    { name: 'a cancel keeps it, marked', cancelled: true, expected: { calls: 0, segments: [' Partial'], cancelled: true } },
  ])('$name', ({ cancelled, expected }) => {
    const job = run([{ type: 'jobCallStarted' }, segment('job-2', ' Partial'), { type: 'jobCallEnded', cancelled }]);
    expect(job).toMatchObject(expected);
  });

  test('a queued call counts, and its own job starts afresh', () => {
    const job = run([
      { type: 'jobCallStarted' }, { type: 'jobCallStarted' }, segment('job-1', ' first'),
      { type: 'jobCallEnded', cancelled: false }, progress('job-2', 'loading', 0, 0), segment('job-2', ' second'),
    ]);
    expect(job.calls).toBe(1);
    expect(job.id).toBe('job-2');
    expect(provisionalText(job)).toBe('second');
  });

  test('events with no call waiting, or of an unknown phase, change nothing', () => {
    expect(run([progress('job-9', 'transcribing', 5, 10), segment('job-9', ' stray')])).toEqual(IDLE_JOB);
    const waiting = run([{ type: 'jobCallStarted' }]);
    expect(run([progress('job-1', 'exploding', 5, 10)], waiting)).toEqual(waiting);
  });

  test.each([
    { etaMs: -1, text: '' }, { etaMs: 0, text: '0 s left' }, { etaMs: 41200, text: '42 s left' },
    { etaMs: 150000, text: '3 min left' }, { etaMs: 3900000, text: '1 h 5 min left' },
  ])('time left for $etaMs ms: "$text"', ({ etaMs, text }) => {
    expect(timeLeft(etaMs)).toBe(text);
  });
});

describe('flows with progress', () => {
  const file = new File([new Uint8Array([1])], 'talk.wav', { type: 'audio/wav' });
  const readFile = async () => 'data:audio/wav;base64,AA==';

  test('segments show while the call runs; the reply replaces them', async () => {
    const { native, deps, state, send } = flowSetup();
    const stop = listenToNative(deps);
    const flow = openAudioFile(deps, file, readFile);
    await settle();
    send('progress', { job: 'job-4', file: '', phase: 'transcribing', done: 30, total: 60, elapsedMs: 1000, etaMs: 1000 });
    send('segment', { job: 'job-4', start: 0, end: 2, text: ' Good morning.' });
    expect(state().job).toMatchObject({ calls: 1, done: 30, total: 60 });
    expect(provisionalText(state().job)).toBe('Good morning.');
    native.answer('transcribe_audio_base64', '{"text":"Good morning, everyone."}');
    await flow;
    expect(state().job).toEqual(IDLE_JOB);
    expect(state().transcript).toBe('Good morning, everyone.');
    stop();
  });

  test.each([
    { name: 'opening a file', command: 'transcribe_audio_base64' as const, begin: (deps: Parameters<typeof stopRecording>[0]) => openAudioFile(deps, file, readFile), recording: null },
    { name: 'a recording', command: 'stop_native_recording' as const, begin: stopRecording, recording: { seconds: 3 } },
  ])('a cancelled call ($name) is information, and its partial text is kept', async ({ command, begin, recording }) => {
    const { native, deps, state, send } = flowSetup({ activity: { recording, starting: false, processing: false, speaking: false } });
    const stop = listenToNative(deps);
    const flow = begin(deps);
    await settle();
    send('segment', { job: 'job-5', start: 0, end: 2, text: ' Half a sent' });
    const cancelling = cancelJob(deps);
    expect(state().status.text).toBe('Cancelling transcription...');
    native.answer('cancel_transcription', null);
    await cancelling;
    native.fail(command, 'Transcription cancelled');
    await flow;
    expect(state().status).toEqual({ text: 'Transcription cancelled; the partial text is kept above the editor.', type: 'info' });
    expect(isOpen(state(), 'message')).toBe(false);
    expect(state().transcript).toBe(READY_MESSAGE);
    expect(state().job).toMatchObject({ calls: 0, cancelled: true, segments: [' Half a sent'] });
    expect(state().activity.processing).toBe(false);
    stop();
  });

  test('cancel does nothing when no transcription is waiting', async () => {
    const { native, deps } = flowSetup();
    await cancelJob(deps);
    expect(native.calls).toHaveLength(0);
  });
});

describe('simulated transcriptions', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  test('answer with the simulated text after their time, one after another', async () => {
    vi.useFakeTimers();
    const sim = simulatedTranscriber(1000);
    const answers: string[] = [];
    void sim.transcribe().then((a) => answers.push(`1 ${JSON.stringify(a)}`));
    void sim.transcribe().then((a) => answers.push(`2 ${JSON.stringify(a)}`));
    await vi.advanceTimersByTimeAsync(1000);
    expect(answers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(answers).toEqual([1, 2].map((n) => `${n} ${JSON.stringify({ text: SIMULATED_TEXT, language: 'en', segments: SIMULATED_SEGMENTS })}`));
    expect(SIMULATED_SEGMENTS.map((s) => s.text).join('')).toContain('simulated transcription');
  });

  test('a cancel fails the running and the queued ones, not later ones', async () => {
    vi.useFakeTimers();
    const sim = simulatedTranscriber(1000);
    const outcomes: string[] = [];
    const note = (n: number) => (p: Promise<unknown>) =>
      p.then(() => outcomes.push(`${n} answered`), (e: unknown) => outcomes.push(`${n} ${String(e)}`));
    void note(1)(sim.transcribe());
    void note(2)(sim.transcribe());
    await vi.advanceTimersByTimeAsync(400);
    sim.cancel();
    void note(3)(sim.transcribe());
    await vi.advanceTimersByTimeAsync(2000);
    expect(outcomes).toEqual(['1 Transcription cancelled', '2 Transcription cancelled', '3 answered']);
  });
});
