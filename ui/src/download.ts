import type { SaveTextFile } from './flows/export';

/** Outside the app there is no save dialog: the browser downloads the file
 *  under its suggested name, and that name is all that is known of where it went. */
export const downloadText: SaveTextFile = (suggestedName, text) => {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = suggestedName;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken its copy by then; revoking at once can cancel it.
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return Promise.resolve(suggestedName);
};
