#pragma once
// A batch's outputs: written whole or not at all, and a record beside them of the input and settings
// they were written from, which is how a rerun knows an input is done.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumaro/base/result.h"
#include "transcribe_options.h"

namespace lumaro::whisper::tool {

// Replaces `file` with `bytes`, so that at every moment, a kill included, the file is either what it
// was or all of the new bytes. The bytes go to an unnamed file in the same folder (O_TMPFILE), are
// synced, then linked under a hidden name and renamed over `file`; a file system without unnamed
// files gets the hidden name from the start.
base::Result<void> write_atomically(const std::filesystem::path& file, std::string_view bytes);

// Everything in the options that changes what the output files hold: the model as given, the
// compute type, the decoding options and the writers' (not the threads, not where the files go).
nlohmann::json output_settings(const TranscribeOptions& options);

struct DoneRecord {
    std::string input;  // the input's name
    nlohmann::json settings;
    std::vector<std::string> formats;
    double audio_seconds = 0.0;
};

// Beside the outputs: <folder>/.<stem>.lumaro-batch.json, hidden, as folders are searched without
// hidden files.
std::filesystem::path record_path(const std::filesystem::path& stem);

std::optional<DoneRecord> read_record(const std::filesystem::path& stem);
base::Result<void> write_record(const std::filesystem::path& stem, const DoneRecord& record);

// Done: the record names this input and these settings, and every format asked for is in it and
// on disk.
bool is_done(const std::optional<DoneRecord>& record, const std::string& input, const nlohmann::json& settings,
             const std::vector<std::string_view>& formats, const std::filesystem::path& stem);

}  // namespace lumaro::whisper::tool
