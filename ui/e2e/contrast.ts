import type { Locator } from 'playwright-core';

export type Rgb = [number, number, number];

/** An element's text colour and the colour behind it, as painted: each
 *  background from the page down to the element laid over the one below, on
 *  white. `alone` takes the element's own background only, as where it is
 *  drawn on a light box of its own (a select's open list). */
export function paintedColours(element: Locator, options: { alone?: boolean } = {}): Promise<{ text: Rgb; background: Rgb }> {
  return element.evaluate((el, alone) => {
    // A canvas turns any CSS colour syntax (rgb, oklab, color-mix) into bytes.
    const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!;
    const rgba = (css: string): [number, number, number, number] => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const layers: string[] = [];
    for (let node: Element | null = el; node; node = alone ? null : node.parentElement) layers.unshift(getComputedStyle(node).backgroundColor);
    let below: [number, number, number] = [255, 255, 255];
    for (const layer of layers) {
      const [r, g, b, a] = rgba(layer);
      below = [r * a + below[0] * (1 - a), g * a + below[1] * (1 - a), b * a + below[2] * (1 - a)];
    }
    const [r, g, b, a] = rgba(getComputedStyle(el).color);
    const text: [number, number, number] = [r * a + below[0] * (1 - a), g * a + below[1] * (1 - a), b * a + below[2] * (1 - a)];
    return { text, background: below };
  }, options.alone ?? false);
}

function luminance([r, g, b]: Rgb): number {
  const channel = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

/** The WCAG contrast ratio of two colours, from 1 to 21. */
export function contrastRatio(a: Rgb, b: Rgb): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}
