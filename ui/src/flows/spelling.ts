import type { FlowDeps } from './deps';

/** The replacements as the settings take them, one "from -> to" a line (→ also serves), as the
 *  JSON pairs the native side reads; `problem` names the first line that is not such a pair. */
export function replacementTable(text: string): { json: string; problem: string } {
  const pairs: Array<[string, string]> = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i].trim();
    if (line === '') continue;
    const arrow = /\s*(?:->|→)\s*/.exec(line);
    const from = arrow ? line.slice(0, arrow.index).trim() : '';
    const to = arrow ? line.slice(arrow.index + arrow[0].length).trim() : '';
    if (from === '' || to === '') {
      return { json: '', problem: `Line ${i + 1} is not "words -> Replacement": ${line}` };
    }
    pairs.push([from, to]);
  }
  return { json: pairs.length === 0 ? '' : JSON.stringify(pairs), problem: '' };
}

/** Tells the native side the vocabulary and replacements every transcription uses, now and
 *  whenever they change, and keeps its answer (what did not fit, what it refused) for the settings. */
export function keepSpellingSettings(deps: FlowDeps): () => void {
  let sent = '';
  const send = () => {
    const { vocabulary, replacements } = deps.store.getState();
    const key = JSON.stringify([vocabulary, replacements]);
    if (key === sent) return;
    sent = key;
    const table = replacementTable(replacements);
    if (table.problem !== '') {
      deps.store.dispatch({ type: 'spellingChecked', dropped: [], problem: table.problem });
      return;
    }
    deps.native.setSpellingSettings(vocabulary, table.json).then(
      (fit) => {
        if (sent === key) deps.store.dispatch({ type: 'spellingChecked', dropped: fit.dropped, problem: '' });
      },
      (failure: unknown) => {
        if (sent === key) deps.store.dispatch({ type: 'spellingChecked', dropped: [], problem: String(failure) });
      },
    );
  };
  send();
  return deps.store.subscribe(send);
}
