// Writes the voice detector's reference: a few short recordings (espeak-ng speech, speech in noise,
// noise, music-like tones, silence) as 16 kHz mono 16-bit WAV files, and the speech probability
// ONNX Runtime gives for each 512-sample frame of each, into reference.json. The engine's test
// compares its own network against these numbers.
//
//   cd engine/tests/vad && npm ci --ignore-scripts && node make_reference.mjs ../../../native/resources/silero_vad_v5.onnx
//
// (--ignore-scripts: the package's install script only fetches GPU libraries; the CPU one ships in it.)
// Needs espeak-ng and ffmpeg. Frames are fed as the model's authors feed them: the previous frame's
// last 64 samples (zeros at first) before each frame, the state carried from frame to frame, and
// a last partial frame padded with zeros.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as ort from 'onnxruntime-node';

const RATE = 16000;
const FRAME = 512;
const CONTEXT = 64;

function wavBytes(samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(s * 32767))), i * 2));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// The samples as the engine reads them back: s16 / 32768.
function wavSamples(bytes) {
  const n = (bytes.length - 44) / 2;
  return Float32Array.from({ length: n }, (_, i) => bytes.readInt16LE(44 + i * 2) / 32768);
}

// A small deterministic generator, so the noise is the same on every run.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function speech(text, voice) {
  const dir = mkdtempSync(join(tmpdir(), 'vad-ref-'));
  try {
    const raw = join(dir, 'raw.wav');
    execFileSync('espeak-ng', ['-v', voice, '-s', '150', '-w', raw, text]);
    const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', raw, '-ac', '1', '-ar', String(RATE), '-f', 's16le', '-'],
      { maxBuffer: 1 << 26 });
    const out = new Float32Array(pcm.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = pcm.readInt16LE(i * 2) / 32768;
    return out;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function concat(...parts) {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const silence = (seconds) => new Float32Array(Math.round(seconds * RATE));

function noise(seconds, level, seed) {
  const next = random(seed);
  let brown = 0;
  return Float32Array.from({ length: Math.round(seconds * RATE) }, () => {
    const white = next() * 2 - 1;
    brown = 0.98 * brown + 0.02 * white * 8;
    return level * (0.6 * white + 0.4 * brown);
  });
}

// An arpeggio of notes with a few harmonics and a decaying envelope: music, not speech.
function tones(seconds) {
  const notes = [261.63, 329.63, 392.0, 523.25, 392.0, 329.63];
  const n = Math.round(seconds * RATE);
  const noteLength = Math.round(0.3 * RATE);
  return Float32Array.from({ length: n }, (_, i) => {
    const f = notes[Math.floor(i / noteLength) % notes.length];
    const t = (i % noteLength) / RATE;
    const envelope = Math.min(1, t / 0.01) * Math.exp(-t * 4);
    let v = 0;
    for (let h = 1; h <= 4; h++) v += Math.sin(2 * Math.PI * f * h * (i / RATE)) / h;
    return 0.25 * envelope * v;
  });
}

function mix(a, b) {
  return Float32Array.from(a, (v, i) => v + (i < b.length ? b[i] : 0));
}

async function probabilities(session, samples) {
  let state = new Float32Array(2 * 128);
  let context = new Float32Array(CONTEXT);
  const out = [];
  for (let start = 0; start < samples.length; start += FRAME) {
    const frame = new Float32Array(FRAME);
    frame.set(samples.subarray(start, Math.min(samples.length, start + FRAME)));
    const input = concat(context, frame);
    const result = await session.run({
      input: new ort.Tensor('float32', input, [1, CONTEXT + FRAME]),
      state: new ort.Tensor('float32', state, [2, 1, 128]),
      sr: new ort.Tensor('int64', BigInt64Array.from([BigInt(RATE)]), []),
    });
    out.push(Number(result.output.data[0].toPrecision(7)));
    state = Float32Array.from(result.stateN.data);
    context = frame.slice(FRAME - CONTEXT);
  }
  return out;
}

const modelPath = process.argv[2];
if (!modelPath) {
  console.error('usage: node make_reference.mjs <silero_vad_v5.onnx>');
  process.exit(2);
}
const model = readFileSync(modelPath);
const session = await ort.InferenceSession.create(modelPath);
const sentence = 'The quick brown fox jumps over the lazy dog, and then it runs away.';
const clips = {
  'speech.wav': concat(silence(0.5), speech(sentence, 'en'), silence(0.6)),
  'speech_in_noise.wav': (() => {
    const s = concat(silence(0.4), speech('Voices can be heard through the noise of the room.', 'en-us'), silence(0.4));
    return mix(s, noise(s.length / RATE, 0.05, 7));
  })(),
  'noise.wav': noise(2.03, 0.2, 42),
  'tones.wav': tones(2.37),
  'silence.wav': silence(1.01),
};
const reference = {
  model_sha256: createHash('sha256').update(model).digest('hex'),
  runtime: `onnxruntime-node ${JSON.parse(readFileSync(new URL('node_modules/onnxruntime-node/package.json', import.meta.url))).version}`,
  clips: [],
};
for (const [file, samples] of Object.entries(clips)) {
  const bytes = wavBytes(samples);
  writeFileSync(new URL(file, import.meta.url), bytes);
  reference.clips.push({ file, probabilities: await probabilities(session, wavSamples(bytes)) });
}
writeFileSync(new URL('reference.json', import.meta.url), JSON.stringify(reference, null, 1) + '\n');
for (const c of reference.clips)
  console.log(c.file, c.probabilities.length, 'frames, max', Math.max(...c.probabilities).toFixed(3));
