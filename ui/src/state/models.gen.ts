// Generated from the model table in engine/src/model_files.cpp by lumaro_print_page_models: do not edit.
// After changing a model there: cmake --build build --target update_page_models

/** The official models, in the table's order; an alias ("large") has its file's size. */
export const MODEL_TABLE = [
  { name: "tiny.en", label: "Tiny English", sizeBytes: 75571315, multilingual: false, listed: true },
  { name: "tiny", label: "Tiny", sizeBytes: 75572083, multilingual: true, listed: true },
  { name: "base.en", label: "Base English", sizeBytes: 145261783, multilingual: false, listed: true },
  { name: "base", label: "Base", sizeBytes: 145262807, multilingual: true, listed: true },
  { name: "small.en", label: "Small English", sizeBytes: 483615683, multilingual: false, listed: true },
  { name: "small", label: "Small", sizeBytes: 483617219, multilingual: true, listed: true },
  { name: "medium.en", label: "Medium English", sizeBytes: 1528006491, multilingual: false, listed: true },
  { name: "medium", label: "Medium", sizeBytes: 1528008539, multilingual: true, listed: true },
  { name: "large-v1", label: "Large v1", sizeBytes: 3086999982, multilingual: true, listed: true },
  { name: "large-v2", label: "Large v2", sizeBytes: 3086999982, multilingual: true, listed: true },
  { name: "large-v3", label: "Large v3", sizeBytes: 3087371615, multilingual: true, listed: false },
  { name: "large", label: "Large (v3)", sizeBytes: 3087371615, multilingual: true, listed: true },
  { name: "large-v3-turbo", label: "Large v3 turbo", sizeBytes: 0, multilingual: true, listed: false },
  { name: "turbo", label: "Turbo (large-v3-turbo)", sizeBytes: 0, multilingual: true, listed: true },
] as const;

/** The page's model menu, in its order. */
export const MENU_MODELS = [
  { id: "tiny", label: "Tiny (fastest)" },
  { id: "tiny.en", label: "Tiny English" },
  { id: "base", label: "Base" },
  { id: "base.en", label: "Base English" },
  { id: "small", label: "Small" },
  { id: "small.en", label: "Small English" },
  { id: "medium", label: "Medium" },
  { id: "medium.en", label: "Medium English" },
  { id: "large", label: "Large (accurate)" },
] as const;

/** The official models the menu always offers. */
export type ModelId = (typeof MENU_MODELS)[number]['id'];
