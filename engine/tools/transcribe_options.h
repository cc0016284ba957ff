#pragma once
// The options of `lumaro-whisper transcribe` (the reference command line's names), read once for every
// command that transcribes files, and the model loading those commands share.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/replacements.h"
#include "lumaro/whisper.h"
#include "writers.h"

namespace lumaro::whisper::tool {

struct UsageError {
    std::string message;
};

struct TranscribeOptions {
    std::string model = "small";
    std::filesystem::path model_dir;
    std::string output_format = "all";
    std::filesystem::path output_dir = ".";
    bool output_dir_given = false;
    int threads = 0;  // 0: from the machine (LoadParams::threads)
    ComputeType compute_type = ComputeType::float32;
    double temperature = 0.0;
    std::optional<double> increment = 0.2;
    TranscribeParams params;
    WriterOptions writer;
    std::vector<std::string> files;
    std::optional<std::filesystem::path> replacements_file;
    bool vad = false;                 // skip stretches without speech
    std::filesystem::path vad_model;  // empty: the one installed with the program
    bool show_help = false, show_version = false;
};

// Options a command reads besides transcribe's: `flags` take no value; `take` is given every other
// option transcribe does not know and returns false for one the command does not know either.
struct ExtraOptions {
    std::vector<std::string> flags;
    std::function<bool(const std::string& name, const std::string& value)> take;
};

// Throws UsageError for an unknown option or a bad value, naming it. An empty file list is left to
// the caller.
TranscribeOptions parse_transcribe_options(const std::vector<std::string>& args, const ExtraOptions& extra = {});

// The help's lines for the options parse_transcribe_options() reads, --output_dir aside.
inline constexpr const char* kTranscribeOptionHelp =
    R"(  --model NAME|PATH                      official name looked up in --model_dir, or a checkpoint file (default small)
  --model_dir DIR                        models and vocabularies; default the model cache folder ($HOME/.cache/whisper)
  --language CODE|auto                   default auto (detected)
  --task transcribe|translate            default transcribe
  --temperature T                        default 0
  --temperature_increment_on_fallback X  default 0.2; None turns fallback off
  --condition_on_previous_text True|False  default True
  --initial_prompt TEXT
  --carry_initial_prompt True|False      default False
  --replacements FILE                    JSON [["from", "to"], ...]: whole words written as given
  --without_timestamps True|False        default False
  --no_speech_threshold X|None           default 0.6
  --logprob_threshold X|None             default -1.0
  --compression_ratio_threshold X|None   default 2.4
  --beam_size N|None                     beams at temperature 0; default None (greedy)
  --patience X|None                      beam search: finished sequences wanted = beams x patience; default None (1.0)
  --length_penalty X|None                0..1; default None (rank by log-probability / length)
  --best_of N|None                       samples at temperatures above 0; default None (one)
  --word_timestamps True|False           word timings in json, word-based srt/vtt; default False
  --prepend_punctuations TEXT            joined to the next word; default "'“¿([{-
  --append_punctuations TEXT             joined to the previous word; default "'.。,，!！?？:：”)]}、
  --clip_timestamps START,END,...        seconds of the parts to transcribe; default 0 (all)
  --hallucination_silence_threshold X    with word timestamps: skip silences over X s around likely hallucinations
  --vad True|False                       skip stretches without speech (times unchanged); default False
  --vad_model FILE                       the voice detector; default the one installed with this program
  --loop_guard True|False                decode loops and text over silence again, drop copies that still repeat;
                                         False only marks them in the json; default True
  --max_line_width N                     with word timestamps: characters a subtitle line
  --max_line_count N                     with word timestamps and --max_line_width: lines a subtitle
  --max_words_per_line N                 with word timestamps, without --max_line_width: words a line
  --highlight_words True|False           with word timestamps: underline each word in turn; default False
  --threads N                            default: the physical cores less one, at least 1
  --compute_type float32|int8|bfloat16   products of the weights; default float32 (int8 and bfloat16:
                                         faster with VNNI or AVX512_BF16, slightly less exact)
  --batch_size N                         with --condition_on_previous_text False: windows cut at pauses, N decoded at a time; default 1
  --output_format txt|vtt|srt|json|all   default all
)";

double parse_number(const std::string& name, const std::string& v);

// The replacement table in --replacements (none without it), or why it cannot be used.
base::Result<std::vector<Replacement>> read_replacements(const TranscribeOptions& options);

// The formats --output_format asks for, in the order `all` writes them.
std::vector<std::string_view> chosen_formats(const TranscribeOptions& options);

// Why a file cannot be read, in the system's words; nothing when it can.
std::optional<std::string> input_problem(const std::string& file);

// Progress written with '\r' on one line, ended before anything else is written to the same stream.
class ProgressLine {
public:
    explicit ProgressLine(std::ostream& out) : out_(out) {}
    void show(const std::string& text);
    void end();

private:
    std::ostream& out_;
    bool open_ = false;
};

// The model --model names (a checkpoint path, or a name found or downloaded in --model_dir), loaded
// with --threads and --compute_type; a download's percentage goes to `progress`. Without allow_download a model or
// vocabulary that is not on disk fails (ErrorCode::not_downloaded).
Result<Whisper> load_chosen_model(const TranscribeOptions& options, ProgressLine& progress, bool allow_download = true);

}  // namespace lumaro::whisper::tool
