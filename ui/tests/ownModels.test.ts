import { describe, expect, test, vi } from 'vitest';
import { loadModels } from '../src/flows/models';
import { openAudioFile } from '../src/flows/transcription';
import { modelChoices, MODELS } from '../src/state/catalog';
import type { ModelEntry, ModelsOnDisk } from '../src/state/models';
import { KEYS, initialState } from '../src/state/preferences';
import { reducer, type Action } from '../src/state/reducer';
import { flowSetup, memoryPrefs, settle, shownQuestion } from './support';

function entry(name: string, fields: Partial<ModelEntry> = {}): ModelEntry {
  return {
    name, label: name, sizeBytes: 1000, installed: true, present: true, multilingual: true, partialBytes: 0,
    downloading: false, ...fields,
  };
}

const own = (name: string, fields: Partial<ModelEntry> = {}) => entry(name, { label: `${name} (your own)`, own: true, ...fields });

const listing = (...models: ModelEntry[]): ModelsOnDisk => ({ folder: '/home/u/.cache/whisper', freeBytes: 1, models });

describe('the model menu', () => {
  test('lists the official models, then each own checkpoint in the listing\'s order, by its label', () => {
    const choices = modelChoices(listing(entry('tiny'), own('tuned-hi'), entry('base', { own: false }), own('my-own')));
    expect(choices.slice(0, MODELS.length)).toEqual(MODELS);
    expect(choices.slice(MODELS.length)).toEqual([
      { id: 'tuned-hi', label: 'tuned-hi (your own)' },
      { id: 'my-own', label: 'my-own (your own)' },
    ]);
  });

  test('before a listing it offers the official models only', () => {
    expect(modelChoices(null)).toEqual(MODELS);
  });

  test('an own checkpoint is chosen like an official one', () => {
    const s = reducer(initialState(memoryPrefs(), false), { type: 'modelChosen', model: 'my-own' });
    expect(s.modelName).toBe('my-own');
  });
});

describe('a stored default of the user\'s own', () => {
  const listed = (models: ModelsOnDisk): Action => ({ type: 'modelsListed', models });
  test.each<{ name: string; stored: string; actions: Action[]; model: string }>([
    { name: 'is chosen once the folder shows it', stored: 'my-own', actions: [listed(listing(entry('base'), own('my-own')))], model: 'my-own' },
    { name: 'falls back when the folder no longer holds it', stored: 'my-own', actions: [listed(listing(entry('base'), own('other')))], model: 'base' },
    { name: 'falls back when only an official entry has the name', stored: 'my-own', actions: [listed(listing(entry('my-own')))], model: 'base' },
    {
      name: 'is settled by the first listing only',
      stored: 'my-own',
      actions: [listed(listing(entry('base'))), listed(listing(own('my-own')))],
      model: 'base',
    },
    {
      name: 'gives way to a choice made before the listing',
      stored: 'my-own',
      actions: [{ type: 'modelChosen', model: 'small' }, listed(listing(own('my-own')))],
      model: 'small',
    },
    { name: 'an official stored default stays', stored: 'tiny.en', actions: [listed(listing(own('tiny.en')))], model: 'tiny.en' },
  ])('$name', ({ stored, actions, model }) => {
    const start = initialState(memoryPrefs({ [KEYS.defaultModel]: stored }), false);
    expect(start.modelName).toBe(stored === 'tiny.en' ? 'tiny.en' : 'base');
    expect(actions.reduce(reducer, start).modelName).toBe(model);
  });
});

describe('the listing as read', () => {
  const BASE = { name: 'base', label: 'Base', sizeBytes: 145262807, installed: true, present: true, multilingual: true, partialBytes: 0, downloading: false, vocabularyMissing: false, own: false };
  const OWN = { name: 'my-own', label: 'my-own (your own)', sizeBytes: 151252367, installed: true, present: true, multilingual: true, partialBytes: 0, downloading: false, own: true };

  test('keeps the own flag', async () => {
    const { deps, native, state } = flowSetup();
    const flow = loadModels(deps);
    native.answer('list_models', JSON.stringify({ folder: '/f', freeBytes: 9, models: [BASE, OWN] }));
    await flow;
    expect(state().modelsOnDisk?.models.map((m) => [m.name, m.own])).toEqual([['base', false], ['my-own', true]]);
    expect(state().modelsOnDisk?.models[1]).toMatchObject({ sizeBytes: 151252367, present: true, label: 'my-own (your own)' });
  });

  test.each([
    { name: 'an entry without a name', bad: { label: 'nameless', own: true } },
    { name: 'an entry that is not an object', bad: 'not an entry' },
  ])('a listing with $name is refused whole, and the last one stays', async ({ bad }) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const before = { folder: '/f', freeBytes: 1, models: [BASE] };
    const { deps, native, state } = flowSetup({ modelsOnDisk: before });
    const flow = loadModels(deps);
    native.answer('list_models', JSON.stringify({ folder: '/f', freeBytes: 9, models: [BASE, OWN, bad] }));
    await flow;
    expect(state().modelsOnDisk).toEqual(before);
    expect(String(log.mock.calls[0][1])).toMatch(/^Unexpected answer from the native side to list_models: the reply\.models\[2\]/);
    log.mockRestore();
  });
});

describe('transcribing with an own checkpoint', () => {
  const DATA_URL = 'data:audio/wav;base64,UklGRg==';
  const audio = () => new File([new Uint8Array([1])], 'talk.wav', { type: 'audio/wav' });

  test.each([
    { name: 'present', present: true },
    // It has no download: the engine then says what it lacks.
    { name: 'without its vocabulary', present: false },
  ])('$name: sent by its name, with no download question', async ({ present }) => {
    const { deps, state, native } = flowSetup({
      modelName: 'my-own', modelsOnDisk: listing(own('my-own', { present, installed: present })),
    });
    const flow = openAudioFile(deps, audio(), async () => DATA_URL);
    await settle();
    expect(shownQuestion(state())).toBeNull();
    expect(native.names()).toEqual(['transcribe_audio_base64']);
    expect(native.calls[0].args).toMatchObject({ modelName: 'my-own' });
    native.answer('transcribe_audio_base64', '{"text":"hi"}');
    await flow;
    expect(state().transcript).toBe('hi');
  });
});
