// `lumaro-whisper serve` as other programs use it: the official openai client and curl against the
// server, every response format compared with transcribe's files for the same audio and settings,
// two clients at once, a client that hangs up, and every refusal with its status.
// Run by CTest: node serve_clients_test.mjs (LUMARO_WHISPER_BIN, LUMARO_SHARED_DIR, LUMARO_UI_DIR).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

const run = promisify(execFile);
const bin = process.env.LUMARO_WHISPER_BIN;
const shared = process.env.LUMARO_SHARED_DIR;
// The client is a development package of the page's.
const { default: OpenAI } = createRequire(path.join(process.env.LUMARO_UI_DIR, 'package.json'))('openai');

const fixtures = path.join(shared, 'whisper-fixtures');
const checkpoint = path.join(fixtures, 'checkpoints', 'mini-multi.pt');
const vocabulary = path.join(shared, 'whisper-assets', 'multilingual.tiktoken');
const haveFixtures = fs.existsSync(checkpoint) && fs.existsSync(vocabulary);
const noFixtures = haveFixtures ? false : `no fixture checkpoint in ${fixtures}`;
const jfk = path.join(fixtures, 'inputs', 'jfk.wav');
const espeak = path.join(fixtures, 'inputs', 'espeak_en_a.wav');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumaro-serve-test-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// A second of 16 kHz mono silence, for requests refused before any audio is read.
const silence = path.join(work, 'silence.wav');
{
  const samples = 16000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  fs.writeFileSync(silence, wav);
}

// A model folder as the server reads it: the checkpoint under its own name, and its vocabulary.
function modelDir(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  if (haveFixtures) {
    fs.symlinkSync(checkpoint, path.join(dir, 'mini-multi.pt'));
    fs.symlinkSync(vocabulary, path.join(dir, 'multilingual.tiktoken'));
  }
  return dir;
}

const transcribeModels = modelDir('models-transcribe');

// The server on a free port; resolves once it prints its address. Its log lines are kept.
function startServer(args) {
  const child = spawn(bin, ['serve', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const server = { child, log: [], waiters: [] };
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    let nl;
    while ((nl = err.indexOf('\n')) >= 0) {
      server.log.push(err.slice(0, nl));
      err = err.slice(nl + 1);
      server.waiters = server.waiters.filter((w) => !w());
    }
  });
  // Resolves when a log line matches; the suite's time limit is the bound.
  server.waitFor = (pattern, count = 1) =>
    new Promise((resolve) => {
      const check = () => {
        if (server.log.filter((l) => pattern.test(l)).length < count) return false;
        resolve();
        return true;
      };
      if (!check()) server.waiters.push(check);
    });
  server.stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Listening on (http:\/\/\S+)/);
      if (m) resolve(Object.assign(server, { url: m[1] }));
    });
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}: ${server.log.join('\n')} ${err}`)));
  });
}

function client(server, apiKey = 'none') {
  // No retries: a refusal is what is being looked at.
  return new OpenAI({ apiKey, baseURL: `${server.url}/v1`, maxRetries: 0 });
}

// curl's status and body; fields are -F arguments.
async function curl(url, fields, headers = []) {
  const out = path.join(work, `curl-${process.hrtime.bigint()}`);
  const args = ['-s', '-o', out, '-w', '%{http_code}', ...headers.flatMap((h) => ['-H', h])];
  for (const f of fields) args.push('-F', f);
  const { stdout } = await run('curl', [...args, url]);
  const body = fs.readFileSync(out, 'utf8');
  fs.rmSync(out);
  return { status: Number(stdout), body };
}

// transcribe's file of each format for one audio file and settings.
async function transcribeFiles(audio, extra) {
  const dir = fs.mkdtempSync(path.join(work, 'transcribe-'));
  const models = transcribeModels;
  await run(bin, ['transcribe', audio, '--model', checkpoint, '--model_dir', models, '--output_dir', dir, ...extra]);
  const stem = path.basename(audio, '.wav');
  const read = (ext) => fs.readFileSync(path.join(dir, `${stem}.${ext}`), 'utf8');
  return { text: read('txt'), srt: read('srt'), vtt: read('vtt'), verbose_json: read('json') };
}

function assertOpenAiError(status, body, code, messagePattern) {
  assert.equal(status, code, body);
  const { error } = JSON.parse(body);
  assert.match(error.message, messagePattern);
  assert.equal(typeof error.type, 'string');
  assert.ok('param' in error && 'code' in error, body);
}

describe('listening', () => {
  for (const host of ['0.0.0.0', '::', '192.0.2.7']) {
    test(`${host} is refused without an API key`, async () => {
      const ran = await run(bin, ['serve', '--host', host, '--port', '0']).catch((e) => e);
      assert.equal(ran.code, 2);
      assert.match(ran.stderr, new RegExp(`refusing to listen on ${host.replace(/\./g, '\\.')} without --api_key_file`));
    });
  }

  const emptyKey = path.join(work, 'empty-key');
  for (const c of [
    { args: ['--bogus'], says: /unknown option --bogus/ },
    { args: ['--port', '70000'], says: /--port takes 0 to 65535/ },
    { args: ['--concurrency', '0'], says: /--concurrency takes a whole number of at least 1/ },
    { args: ['--compute_type', 'int4'], says: /--compute_type takes float32, int8 or bfloat16, not 'int4'/ },
    { args: ['--host', 'example.com'], says: /--host takes an IP address/ },
    { args: ['--api_key_file', path.join(work, 'no-such-key')], says: /cannot read the API key file/ },
    { args: ['--api_key_file', emptyKey], says: /starts with an empty line/ },
  ]) {
    test(`${c.args.join(' ')} is refused before anything starts`, async () => {
      fs.writeFileSync(emptyKey, '\nkey on the second line\n');
      const ran = await run(bin, ['serve', ...c.args]).catch((e) => e);
      assert.equal(ran.code, 2);
      assert.match(ran.stderr, c.says);
    });
  }

  test('a key is never written to the log', async () => {
    const keyFile = path.join(work, 'log-key');
    fs.writeFileSync(keyFile, 'key-that-must-not-show\n');
    const server = await startServer(['--model_dir', modelDir('log-models'), '--api_key_file', keyFile]);
    try {
      const r = await curl(`${server.url}/v1/models`, [], ['Authorization: Bearer key-that-must-not-show']);
      assert.equal(r.status, 200);
      await curl(`${server.url}/v1/models`, [], ['Authorization: Bearer key-that-must-not-show-either']);
      await server.waitFor(/GET \/v1\/models 401/);
      assert.ok(!server.log.join('\n').includes('key-that'), server.log.join('\n'));
    } finally {
      await server.stop();
    }
  });
});

describe('refusals', () => {
  let server;
  const keyFile = path.join(work, 'key');
  before(async () => {
    fs.writeFileSync(keyFile, 'right-key\n');
    const models = modelDir('models-refusals');
    // A checkpoint of the user's own that is not one: found by name, then failing to load.
    fs.writeFileSync(path.join(models, 'broken.pt'), 'not a checkpoint');
    server = await startServer(['--model_dir', models, '--api_key_file', keyFile, '--max_upload_mb', '1']);
  });
  after(() => server.stop());

  const auth = ['Authorization: Bearer right-key'];
  const big = () => {
    const file = path.join(work, 'big.wav');
    if (!fs.existsSync(file)) fs.writeFileSync(file, Buffer.alloc(3 << 20, 7));
    return file;
  };
  const cases = [
    { name: 'no API key', fields: ['model=mini-multi', `file=@${silence}`], headers: [], status: 401, message: /API key/ },
    { name: 'a wrong API key', fields: ['model=mini-multi', `file=@${silence}`], headers: ['Authorization: Bearer wrong'],
      status: 401, message: /API key/ },
    { name: 'a missing file', fields: ['model=mini-multi'], status: 400, message: /no audio.*"file"/ },
    { name: 'an unknown model', fields: ['model=no-such-model', `file=@${silence}`], status: 404,
      message: /Unknown model "no-such-model"/ },
    { name: 'no model', fields: [`file=@${silence}`], status: 400, message: /names no model/ },
    { name: 'an unknown response format', fields: ['model=mini-multi', `file=@${silence}`, 'response_format=doc'],
      status: 400, message: /response_format.*verbose_json/ },
    { name: 'a temperature above 1', fields: ['model=mini-multi', `file=@${silence}`, 'temperature=3'], status: 400,
      message: /temperature/ },
    { name: 'too large an upload with a length', fields: ['model=mini-multi', () => `file=@${big()}`], status: 413,
      message: /up to 1 MB.*--max_upload_mb/ },
    { name: 'too large a chunked upload', fields: ['model=mini-multi', () => `file=@${big()}`],
      headers: [...auth, 'Transfer-Encoding: chunked'], status: 413, message: /over 1 MB.*--max_upload_mb/ },
    { name: 'a post from a web page', fields: ['model=mini-multi', `file=@${silence}`],
      headers: [...auth, 'Origin: https://pages.example'], status: 403, message: /web pages.*pages\.example/ },
    { name: 'a request addressed to another name (DNS rebinding)', fields: ['model=mini-multi', `file=@${silence}`],
      headers: [...auth, 'Host: rebound.example:8765'], status: 403, message: /addressed to "rebound\.example:8765"/ },
    { name: 'a model that cannot be loaded', fields: ['model=broken', `file=@${silence}`], status: 500,
      message: /The model "broken" could not be loaded/ },
    { name: 'a body that is not a form', raw: ['--data-binary', 'hello', '-H', 'Content-Type: text/plain'],
      status: 415, message: /multipart\/form-data/ },
  ];
  for (const c of cases) {
    test(`curl: ${c.name} is ${c.status}`, async () => {
      const headers = c.headers ?? auth;
      let r;
      if (c.raw) {
        const out = path.join(work, 'raw-body');
        const { stdout } = await run('curl', ['-s', '-o', out, '-w', '%{http_code}', ...headers.flatMap((h) => ['-H', h]),
          ...c.raw, `${server.url}/v1/audio/transcriptions`]);
        r = { status: Number(stdout), body: fs.readFileSync(out, 'utf8') };
      } else {
        r = await curl(`${server.url}/v1/audio/transcriptions`, c.fields.map((f) => (typeof f === 'function' ? f() : f)),
          headers);
      }
      assertOpenAiError(r.status, r.body, c.status, c.message);
    });
  }

  test('openai: a wrong API key is an AuthenticationError', async () => {
    const call = client(server, 'wrong').audio.transcriptions.create({ file: fs.createReadStream(silence),
      model: 'x' });
    await assert.rejects(call, (e) => e instanceof OpenAI.AuthenticationError && /API key/.test(e.message));
  });

  test('openai: an unknown model is a NotFoundError', async () => {
    const call = client(server, 'right-key').audio.transcriptions.create({ file: fs.createReadStream(silence),
      model: 'no-such-model' });
    await assert.rejects(call, (e) => e instanceof OpenAI.NotFoundError && e.error?.param === 'model');
  });

  test('openai: too large an upload, streamed, is 413', async () => {
    const call = client(server, 'right-key').audio.transcriptions.create({ file: fs.createReadStream(big()),
      model: 'mini-multi' });
    await assert.rejects(call, (e) => e.status === 413 && /--max_upload_mb/.test(e.message));
  });

  test('a file that is not audio is 415', { skip: noFixtures }, async () => {
    const text = path.join(work, 'notes.txt');
    fs.writeFileSync(text, 'these are words, not sound\n'.repeat(50));
    const r = await curl(`${server.url}/v1/audio/transcriptions`, ['model=mini-multi', `file=@${text}`], auth);
    assertOpenAiError(r.status, r.body, 415, /"notes\.txt".*ffmpeg/);
    assert.ok(!r.body.includes('upload-'), 'the message names the client\'s file, not the server\'s copy');
  });

  test('requests that name the loopback pass, from every client and for every path', async () => {
    for (const host of ['localhost', '127.0.0.1', '[::1]']) {
      const r = await run('curl', ['-s', '-H', `Host: ${host}:1234`, '-H', 'Origin: http://localhost:3000',
        `${server.url}/health`]);
      assert.equal(r.stdout, '{"status":"ok"}', host);
    }
    const r = await run('curl', ['-s', '-H', 'Origin: https://pages.example', `${server.url}/health`]);
    assert.match(r.stdout, /"code":"foreign_origin"/);
  });

  test('the models listed are the ones present; /health needs no key', async () => {
    const listed = await client(server, 'right-key').models.list();
    assert.deepEqual(listed.data.map((m) => m.id), haveFixtures ? ['mini-multi'] : []);
    const health = await run('curl', ['-s', `${server.url}/health`]);
    assert.deepEqual(JSON.parse(health.stdout), { status: 'ok' });
    const models = await curl(`${server.url}/v1/models`, []);
    assert.equal(models.status, 401);
  });
});

describe('transcripts', { skip: noFixtures }, () => {
  let server;
  let plain;
  let words;
  let translated;
  before(async () => {
    server = await startServer(['--model_dir', modelDir('models-all'), '--concurrency', '2']);
    [plain, words, translated] = await Promise.all([
      transcribeFiles(jfk, []),
      transcribeFiles(jfk, ['--word_timestamps', 'True']),
      transcribeFiles(espeak, ['--task', 'translate', '--language', 'de', '--initial_prompt', 'Guten Tag']),
    ]);
  });
  after(() => server.stop());

  for (const format of ['text', 'srt', 'vtt', 'verbose_json']) {
    test(`curl: ${format} is transcribe's file`, async () => {
      const r = await curl(`${server.url}/v1/audio/transcriptions`,
        ['model=mini-multi', `file=@${jfk}`, `response_format=${format}`]);
      assert.equal(r.status, 200, r.body);
      assert.equal(r.body, plain[format]);
    });
    test(`openai: ${format} with word timestamps is transcribe's file`, async () => {
      const reply = await client(server).audio.transcriptions.create({
        file: fs.createReadStream(jfk), model: 'mini-multi', response_format: format,
        timestamp_granularities: ['word', 'segment'] });
      if (format === 'verbose_json') {
        assert.deepEqual(reply, JSON.parse(words.verbose_json));
        assert.ok(reply.segments.every((s) => Array.isArray(s.words)) && reply.segments.some((s) => s.words.length),
          'the segments carry their words');
      } else {
        assert.equal(reply, words[format]);
      }
    });
  }

  test('json is the transcript\'s text, by both clients', async () => {
    const expected = JSON.parse(plain.verbose_json).text;
    const reply = await client(server).audio.transcriptions.create({ file: fs.createReadStream(jfk),
      model: 'mini-multi' });
    assert.deepEqual(reply, { text: expected });
    const r = await curl(`${server.url}/v1/audio/transcriptions`, ['model=mini-multi', `file=@${jfk}`,
      'response_format=json']);
    assert.deepEqual(JSON.parse(r.body), { text: expected });
  });

  test('a translation takes the language and the prompt as transcribe does', async () => {
    const r = await curl(`${server.url}/v1/audio/translations`, ['model=mini-multi', `file=@${espeak}`,
      'language=de', 'prompt=Guten Tag', 'response_format=srt']);
    assert.equal(r.status, 200, r.body);
    assert.equal(r.body, translated.srt);
  });

  test('a chunked upload by curl gives the same transcript', async () => {
    const r = await curl(`${server.url}/v1/audio/transcriptions`, ['model=mini-multi', `file=@${jfk}`,
      'response_format=vtt'], ['Transfer-Encoding: chunked']);
    assert.equal(r.body, plain.vtt);
  });

  test('two clients at once each get their own transcript', async () => {
    const other = await transcribeFiles(espeak, []);
    const [a, b] = await Promise.all([
      client(server).audio.transcriptions.create({ file: fs.createReadStream(jfk), model: 'mini-multi',
        response_format: 'srt' }),
      curl(`${server.url}/v1/audio/transcriptions`, ['model=mini-multi', `file=@${espeak}`, 'response_format=srt']),
    ]);
    assert.equal(a, plain.srt);
    assert.equal(b.body, other.srt);
  });
});

// Ten minutes of speech: long enough to be still running when its client hangs up.
const long = path.join(work, 'long.wav');
async function makeLong() {
  if (fs.existsSync(long)) return;
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-stream_loop', '12', '-i', path.join(fixtures, 'inputs',
    'long_a.wav'), '-ac', '1', '-ar', '16000', long]);
}

describe('a client that goes away', { skip: noFixtures }, () => {
  let server;
  before(async () => {
    await makeLong();
    server = await startServer(['--model_dir', modelDir('models-cancel'), '--concurrency', '1', '--queue', '0']);
  });
  after(() => server.stop());

  test('cancels its job, and a full queue is 429 meanwhile', async () => {
    const abort = new AbortController();
    const running = client(server).audio.transcriptions.create(
      { file: fs.createReadStream(long), model: 'mini-multi', language: 'en' }, { signal: abort.signal });
    running.catch(() => {});
    await server.waitFor(/transcribing "long\.wav"/);
    const refused = client(server).audio.transcriptions.create({ file: fs.createReadStream(jfk), model: 'mini-multi' });
    await assert.rejects(refused, (e) => e instanceof OpenAI.RateLimitError && /busy/.test(e.message));
    abort.abort();
    await assert.rejects(running);
    await server.waitFor(/POST \/v1\/audio\/transcriptions cancelled: the client went away/);
    // The worker is free again at once, not after the ten minutes.
    const next = await client(server).audio.transcriptions.create({ file: fs.createReadStream(jfk),
      model: 'mini-multi', response_format: 'text' });
    assert.equal(next, (await transcribeFiles(jfk, [])).text);
  });
});

describe('a compute type', { skip: noFixtures }, () => {
  test('int8 answers as transcribe --compute_type int8 does', async () => {
    const server = await startServer(['--model_dir', modelDir('models-int8'), '--compute_type', 'int8']);
    try {
      const [int8, float32] = await Promise.all([transcribeFiles(jfk, ['--compute_type', 'int8']), transcribeFiles(jfk, [])]);
      // The words may well agree; the scores the JSON carries cannot.
      assert.notEqual(int8.verbose_json, float32.verbose_json, 'the fixture should tell the two apart');
      const r = await curl(`${server.url}/v1/audio/transcriptions`, ['model=mini-multi', `file=@${jfk}`,
        'response_format=verbose_json']);
      assert.equal(r.status, 200, r.body);
      assert.equal(r.body, int8.verbose_json);
    } finally {
      await server.stop();
    }
  });
});

describe('loaded models', { skip: noFixtures }, () => {
  test('are loaded once and kept, and past the memory bound the least recently used goes', async () => {
    const dir = modelDir('models-two');
    fs.symlinkSync(path.join(fixtures, 'checkpoints', 'mini-en.pt'), path.join(dir, 'mini-en.pt'));
    fs.symlinkSync(path.join(shared, 'whisper-assets', 'gpt2.tiktoken'), path.join(dir, 'gpt2.tiktoken'));
    // Each checkpoint is 7 MB: the bound holds one of them.
    const server = await startServer(['--model_dir', dir, '--model_memory_mb', '10']);
    try {
      const listed = await client(server).models.list();
      assert.deepEqual(listed.data.map((m) => m.id).sort(), ['mini-en', 'mini-multi']);
      for (const model of ['mini-multi', 'mini-multi', 'mini-en', 'mini-multi']) {
        const r = await curl(`${server.url}/v1/audio/transcriptions`, [`model=${model}`, `file=@${jfk}`,
          'response_format=text']);
        assert.equal(r.status, 200, r.body);
      }
      const events = server.log.filter((l) => / model "/.test(l)).map((l) => l.replace(/^lumaro-whisper serve: /, ''));
      assert.deepEqual(events, [
        'loaded model "mini-multi" (7 MB)',
        'loaded model "mini-en" (7 MB)',
        'let go of model "mini-multi" to stay within --model_memory_mb',
        'loaded model "mini-multi" (7 MB)',
        'let go of model "mini-en" to stay within --model_memory_mb',
      ]);
    } finally {
      await server.stop();
    }
  });
});

describe('connections of clients that went away', { skip: noFixtures }, () => {
  test('are closed, not kept', async () => {
    await makeLong();
    const server = await startServer(['--model_dir', modelDir('models-hangups'), '--concurrency', '1']);
    const sockets = () => fs.readdirSync(`/proc/${server.child.pid}/fd`)
      .filter((fd) => fs.readlinkSync(`/proc/${server.child.pid}/fd/${fd}`).startsWith('socket:')).length;
    try {
      const listening = sockets();
      for (let i = 1; i <= 2; ++i) {
        const upload = spawn('curl', ['-s', '-o', '/dev/null', '-F', `file=@${long}`, '-F', 'model=mini-multi',
          `${server.url}/v1/audio/transcriptions`]);
        await server.waitFor(/transcribing "long\.wav"/, i);
        upload.kill('SIGKILL');
        await server.waitFor(/cancelled: the client went away/, i);
      }
      // One request more goes through the loop after both cancels; its own connection may linger.
      assert.equal((await run('curl', ['-s', `${server.url}/health`])).stdout, '{"status":"ok"}');
      assert.ok(sockets() <= listening + 1, `${sockets()} sockets open, ${listening} listening`);
    } finally {
      await server.stop();
    }
  });
});
