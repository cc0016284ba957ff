import { describe, expect, test } from 'vitest';
import { trapTab } from '../src/keyboard/focusTrap';
import { firstMenuFocus, menuMove } from '../src/keyboard/menu';
import { SHORTCUTS, ariaKeys, matchShortcuts, type KeyPress } from '../src/keyboard/shortcuts';

describe('menu keys', () => {
  test.each([
    { key: 'ArrowDown', current: 0, count: 4, move: { focus: 1 } },
    { key: 'ArrowDown', current: 3, count: 4, move: { focus: 0 } },
    { key: 'ArrowDown', current: -1, count: 4, move: { focus: 0 } },
    { key: 'ArrowUp', current: 2, count: 4, move: { focus: 1 } },
    { key: 'ArrowUp', current: 0, count: 4, move: { focus: 3 } },
    { key: 'ArrowUp', current: -1, count: 4, move: { focus: 3 } },
    { key: 'Home', current: 2, count: 4, move: { focus: 0 } },
    { key: 'End', current: 0, count: 4, move: { focus: 3 } },
    { key: 'Escape', current: 1, count: 4, move: 'close' },
    { key: 'Tab', current: 1, count: 4, move: 'close' },
    { key: 'Escape', current: -1, count: 0, move: 'close' },
    { key: 'ArrowDown', current: -1, count: 0, move: null },
    { key: 'Enter', current: 1, count: 4, move: null },
    { key: ' ', current: 1, count: 4, move: null },
    { key: 'a', current: 1, count: 4, move: null },
  ])('$key from $current of $count -> $move', ({ key, current, count, move }) => {
    expect(menuMove(key, current, count)).toEqual(move);
  });

  test.each([
    { checked: [false, true, false], first: 1 },
    { checked: [false, false], first: 0 },
    { checked: [], first: 0 },
  ])('an opened menu focuses $first of $checked', ({ checked, first }) => {
    expect(firstMenuFocus(checked)).toBe(first);
  });
});

describe('focus trap', () => {
  test.each([
    { count: 3, current: 2, backwards: false, to: 0 },
    { count: 3, current: 0, backwards: true, to: 2 },
    { count: 3, current: 1, backwards: false, to: null },
    { count: 3, current: 1, backwards: true, to: null },
    { count: 3, current: 0, backwards: false, to: null },
    { count: 3, current: -1, backwards: false, to: 0 },
    { count: 3, current: -1, backwards: true, to: 2 },
    { count: 1, current: 0, backwards: false, to: 0 },
    { count: 1, current: 0, backwards: true, to: 0 },
    { count: 0, current: -1, backwards: false, to: 'stay' },
  ])('Tab (backwards $backwards) from $current of $count -> $to', ({ count, current, backwards, to }) => {
    expect(trapTab(count, current, backwards)).toBe(to);
  });
});

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key, code: '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
});

describe('shortcuts', () => {
  test.each([
    { name: 'Ctrl+O', press: press('o', { ctrlKey: true }), dialog: false, commands: ['openAudio'] },
    { name: 'Ctrl+O with Caps Lock', press: press('O', { ctrlKey: true }), dialog: false, commands: ['openAudio'] },
    { name: 'Ctrl+O on a Cyrillic layout', press: press('щ', { ctrlKey: true, code: 'KeyO' }), dialog: false, commands: ['openAudio'] },
    { name: 'Ctrl+R', press: press('r', { ctrlKey: true }), dialog: false, commands: ['toggleRecording'] },
    { name: 'Ctrl+Shift+C', press: press('C', { ctrlKey: true, shiftKey: true }), dialog: false, commands: ['copyAll'] },
    { name: 'Ctrl+S', press: press('s', { ctrlKey: true }), dialog: false, commands: ['exportText'] },
    { name: 'Ctrl+S on a Greek layout', press: press('σ', { ctrlKey: true, code: 'KeyS' }), dialog: false, commands: ['exportText'] },
    { name: 'Ctrl+S in a dialog', press: press('s', { ctrlKey: true }), dialog: true, commands: [] },
    { name: 'Ctrl+Shift+S', press: press('S', { ctrlKey: true, shiftKey: true }), dialog: false, commands: [] },
    { name: 'Ctrl+C is the editor\'s own copy', press: press('c', { ctrlKey: true }), dialog: false, commands: [] },
    { name: 'plain o is typing', press: press('o'), dialog: false, commands: [] },
    { name: 'Ctrl+Alt+O', press: press('o', { ctrlKey: true, altKey: true }), dialog: false, commands: [] },
    { name: 'Super+O', press: press('o', { ctrlKey: true, metaKey: true }), dialog: false, commands: [] },
    { name: 'Ctrl+Shift+O', press: press('O', { ctrlKey: true, shiftKey: true }), dialog: false, commands: [] },
    { name: 'F1', press: press('F1'), dialog: false, commands: ['openGuide'] },
    { name: 'Escape', press: press('Escape'), dialog: false, commands: ['dismiss', 'cancelJob'] },
    { name: 'Escape in a dialog', press: press('Escape'), dialog: true, commands: ['dismiss'] },
    { name: 'Ctrl+R in a dialog', press: press('r', { ctrlKey: true }), dialog: true, commands: [] },
    { name: 'F1 in a dialog', press: press('F1'), dialog: true, commands: [] },
    { name: 'F8', press: press('F8'), dialog: false, commands: ['playPause'] },
    { name: 'Shift+F8', press: press('F8', { shiftKey: true }), dialog: false, commands: ['announcePosition'] },
    { name: 'Shift+F9', press: press('F9', { shiftKey: true }), dialog: false, commands: ['faster'] },
    { name: 'Ctrl+F8 is nothing of ours', press: press('F8', { ctrlKey: true }), dialog: false, commands: [] },
    { name: 'F8 in a dialog', press: press('F8'), dialog: true, commands: [] },
    { name: 'Ctrl+Shift+L', press: press('L', { ctrlKey: true, shiftKey: true }), dialog: false, commands: ['loopSegment'] },
    { name: 'Ctrl+L is left to the editor', press: press('l', { ctrlKey: true }), dialog: false, commands: [] },
  ])('$name -> $commands', ({ press, dialog, commands }) => {
    expect(matchShortcuts(press, dialog)).toEqual(commands);
  });

  test('every command has keys, and the buttons announce them as ARIA spells them', () => {
    expect(SHORTCUTS.map((s) => [s.keys, ariaKeys(s.command)])).toEqual([
      ['Ctrl+O', 'Control+O'],
      ['Ctrl+R', 'Control+R'],
      ['Ctrl+Shift+C', 'Control+Shift+C'],
      ['Ctrl+S', 'Control+S'],
      ['Escape', 'Escape'],
      ['Escape', 'Escape'],
      ['F1', 'F1'],
      ['F8', 'F8'],
      ['F7', 'F7'],
      ['F9', 'F9'],
      ['Shift+F7', 'Shift+F7'],
      ['Shift+F9', 'Shift+F9'],
      ['Shift+F8', 'Shift+F8'],
      ['Ctrl+Shift+L', 'Control+Shift+L'],
    ]);
  });
});
