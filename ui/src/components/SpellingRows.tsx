import { useState, type FormEvent } from 'react';
import { usePage } from './page';

const fieldClass =
  'w-full rounded border border-slate-200 bg-white px-1.5 py-1 text-xs font-medium text-slate-900 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-100';

/** The vocabulary and the replacements, edited here and applied together; what the engine had no
 *  room for, or could not use, is said below them. */
export function SpellingRows() {
  const { state, dispatch } = usePage();
  const [vocabulary, setVocabulary] = useState(state.vocabulary);
  const [replacements, setReplacements] = useState(state.replacements);
  const { dropped, problem } = state.spellingCheck;
  const apply = (e: FormEvent) => {
    e.preventDefault();
    dispatch({ type: 'spellingChosen', vocabulary, replacements });
  };
  return (
    <form aria-label="Spelling" onSubmit={apply}
      className="flex flex-col gap-1 border-b border-slate-100 py-1.5 text-xs font-semibold dark:border-slate-900">
      <label className="flex flex-col gap-1">
        <span>Vocabulary (one word or name a line)</span>
        <textarea aria-label="Vocabulary" rows={3} value={vocabulary} placeholder="Lumaro Rorev"
          onChange={(e) => setVocabulary(e.target.value)} className={fieldClass} />
      </label>
      <label className="flex flex-col gap-1">
        <span>Replacements (one "words -&gt; Replacement" a line)</span>
        <textarea aria-label="Replacements" rows={3} value={replacements} placeholder="lumaro rorev -> Lumaro Rorev"
          onChange={(e) => setReplacements(e.target.value)} className={fieldClass} />
      </label>
      <button type="submit" className="self-end rounded border border-slate-200 bg-slate-100 px-2 py-0.5 font-bold dark:border-slate-800 dark:bg-slate-900">
        Apply
      </button>
      {dropped.length > 0 && (
        <span data-testid="vocabulary-dropped" className="text-amber-700 dark:text-amber-400">
          {`Too long for the model’s prompt: the first words are used, these ${dropped.length} are left out: ${dropped.join(', ')}`}
        </span>
      )}
      {problem !== '' && <span role="alert" className="text-rose-600 dark:text-rose-400">{problem}</span>}
    </form>
  );
}
