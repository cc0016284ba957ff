// Keys inside an open menu, after the WAI-ARIA menu pattern: the arrows move
// and wrap around, Home and End jump to the ends, Escape and Tab close it.
// Enter and Space need nothing here: every item is a button.

export type MenuMove = { focus: number } | 'close' | null;

/** Where a key takes focus from item `current` (-1 when no item has it) among `count` items. */
export function menuMove(key: string, current: number, count: number): MenuMove {
  if (key === 'Escape' || key === 'Tab') return 'close';
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return { focus: current < 0 ? 0 : (current + 1) % count };
    case 'ArrowUp':
      return { focus: current < 0 ? count - 1 : (current - 1 + count) % count };
    case 'Home':
      return { focus: 0 };
    case 'End':
      return { focus: count - 1 };
    default:
      return null;
  }
}

/** The item an opened menu focuses first: the chosen one, or else the first. */
export function firstMenuFocus(checked: readonly boolean[]): number {
  const chosen = checked.indexOf(true);
  return chosen < 0 ? 0 : chosen;
}
