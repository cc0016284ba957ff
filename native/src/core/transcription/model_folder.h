// The model cache folder: where the daemon finds the Whisper models, and where
// the bundled tiny model is seeded at start-up.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace lumaro {

// $HOME/.cache/whisper; "." itself when HOME is unset or not valid UTF-8.
// Not created here.
std::filesystem::path get_whisper_dir();

// Creates `folder` with its parents when nothing is there, then runs `opener`
// with the folder as its one argument, streams inherited, and waits for it.
// Every failure is ignored: the page has nothing to do about one.
void open_folder_with(const std::filesystem::path& folder, const std::string& opener);

// Copies `resource_dir`/tiny.pt into the model cache folder unless something is
// there already. Its only output: one line on `out` when it copied, or one on
// `err` when the resource is missing or the copy failed.
void seed_tiny_model(const std::filesystem::path& resource_dir, std::ostream& out, std::ostream& err);

// `path` between double quotes, with quotes, backslashes and control
// characters escaped and bytes that are not UTF-8 shown as \xNN.
std::string quote_path(std::string_view path);

}  // namespace lumaro
