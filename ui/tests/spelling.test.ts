import { describe, expect, test } from 'vitest';
import { keepSpellingSettings, replacementTable } from '../src/flows/spelling';
import { KEYS, initialState } from '../src/state/preferences';
import { flowSetup, memoryPrefs, settle } from './support';

describe('the replacements as typed in the settings', () => {
  test.each([
    { name: 'arrows of either kind', text: 'lumaro rorev -> Lumaro Rorev\n  kube  →  Kubernetes \n',
      json: '[["lumaro rorev","Lumaro Rorev"],["kube","Kubernetes"]]', problem: '' },
    { name: 'blank lines skipped', text: '\n\n', json: '', problem: '' },
    { name: 'a line without an arrow', text: 'a -> A\nb B', json: '', problem: 'Line 2 is not "words -> Replacement": b B' },
    { name: 'nothing to write instead', text: 'a ->', json: '', problem: 'Line 1 is not "words -> Replacement": a ->' },
  ])('$name', ({ text, json, problem }) => {
    expect(replacementTable(text)).toEqual({ json, problem });
  });
});

describe('the vocabulary and replacements every transcription uses', () => {
  test('are sent at start and when applied, and what did not fit is kept for the settings', async () => {
    const { native, deps, store, state } = flowSetup({ vocabulary: 'Lumaro Rorev', replacements: '' });
    const stop = keepSpellingSettings(deps);
    store.dispatch({ type: 'wordWrapToggled' });
    store.dispatch({ type: 'spellingChosen', vocabulary: 'Lumaro Rorev\nZeta\nEta', replacements: 'lumaro -> Lumaro' });
    // The first answer comes after the second call: it no longer speaks for what is chosen.
    native.answer('set_spelling_settings', JSON.stringify({ kept: 1, dropped: [] }));
    await settle();
    expect(state().spellingCheck).toEqual({ dropped: [], problem: '' });
    native.answer('set_spelling_settings', JSON.stringify({ kept: 1, dropped: ['Zeta', 'Eta'] }));
    await settle();
    stop();
    expect(native.calls.map((c) => [c.name, c.args])).toEqual([
      ['set_spelling_settings', { vocabulary: 'Lumaro Rorev', replacements: '' }],
      ['set_spelling_settings', { vocabulary: 'Lumaro Rorev\nZeta\nEta', replacements: '[["lumaro","Lumaro"]]' }],
    ]);
    expect(state().spellingCheck).toEqual({ dropped: ['Zeta', 'Eta'], problem: '' });
  });

  test('a line that is no replacement is told and nothing is sent', async () => {
    const { native, deps, store, state } = flowSetup({ vocabulary: '', replacements: '' });
    const stop = keepSpellingSettings(deps);
    store.dispatch({ type: 'spellingChosen', vocabulary: '', replacements: 'oops' });
    await settle();
    stop();
    expect(native.calls.length).toBe(1);
    expect(state().spellingCheck.problem).toBe('Line 1 is not "words -> Replacement": oops');
  });

  test('the native side refusing them is told too', async () => {
    const { native, deps, state } = flowSetup({ vocabulary: '', replacements: 'a -> A' });
    const stop = keepSpellingSettings(deps);
    native.fail('set_spelling_settings', 'The replacements cannot be used: bad');
    await settle();
    stop();
    expect(state().spellingCheck.problem).toBe('The replacements cannot be used: bad');
  });

  test('are kept with the preferences', () => {
    const s = initialState(memoryPrefs({ [KEYS.vocabulary]: 'Rorev', [KEYS.replacements]: 'a -> A' }), false);
    expect([s.vocabulary, s.replacements]).toEqual(['Rorev', 'a -> A']);
  });
});
