import type { Clipboard } from './flows/deps';

/** The asynchronous clipboard exists only in secure contexts; a page served
 *  from a custom scheme may not count as one, so the older copy command is
 *  the fallback. Either way a refusal rejects, and the caller reports it. */
export function systemClipboard(): Clipboard {
  return {
    writeText(text) {
      if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
      return new Promise<void>((resolve, reject) => {
        const area = document.createElement('textarea');
        area.value = text;
        area.setAttribute('readonly', '');
        area.style.position = 'fixed';
        area.style.opacity = '0';
        document.body.appendChild(area);
        area.select();
        const copied = document.execCommand('copy');
        area.remove();
        if (copied) resolve();
        else reject(new Error('The clipboard refused the text'));
      });
    },
  };
}
