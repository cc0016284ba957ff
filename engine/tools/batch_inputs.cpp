// Listing a batch's inputs and dealing them out to shards.
#include "batch_inputs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <set>

namespace lumaro::whisper::tool {

namespace fs = std::filesystem;

namespace {

// The extensions of audio/* and video/* files that ffmpeg decodes; playlists (m3u, pls), which
// mime.types also files under audio, are left out.
constexpr std::array<std::string_view, 43> kMediaExtensions = {
    "3ga",  "3gp", "aac",  "ac3", "aif", "aifc", "aiff", "amr", "ape",  "au",   "avi",  "caf", "dv",  "flac", "flv",
    "m2ts", "m4a", "m4b",  "m4v", "mka", "mkv",  "mov",  "mp2", "mp3",  "mp4",  "mpeg", "mpg", "mts", "mxf",  "oga",
    "ogg",  "ogv", "opus", "snd", "spx", "ts",   "vob",  "wav", "weba", "webm", "wma",  "wmv", "wv"};

// Looks at the last component only. Files below a hidden folder are left out because add_folder
// does not enter it; paths given on the command line or in the manifest are not tested.
bool is_hidden(const fs::path& p) {
    const std::string n = p.filename().string();
    return !n.empty() && n[0] == '.';
}

// Lexically, so that a symbolic link is named where it was found, not where it points.
fs::path absolute_normal(const fs::path& p) {
    // When the current directory cannot be read, the path is normalized as given instead of
    // failing.
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
}

// Gathers inputs in the order they are added. A file reached twice is kept once, under the name it
// got first: adding x/s/a.wav and then x without a root names it "a.wav", not "s/a.wav".
class Lister {
public:
    explicit Lister(const InputRequest& request) : root_(request.root) {
        if (root_) root_ = absolute_normal(*root_);
    }

    // A path that does not exist is no directory, so it goes to add_file and becomes an input; the
    // listing does not fail over it.
    base::Result<void> add(const fs::path& path) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) return add_folder(path, root_ ? *root_ : absolute_normal(path));
        return add_file(path);
    }

    std::vector<BatchInput> take() { return std::move(inputs_); }

private:
    base::Result<void> add_file(const fs::path& path) {
        const fs::path absolute = absolute_normal(path);
        std::string name;
        if (root_) {
            base::Result<std::string> below = name_below(absolute, *root_);
            if (!below) return below.error();
            name = *below;
        } else {
            // Without a root, files of the same name in different folders get the same name here,
            // and so fall into the same shard.
            name = absolute.filename().generic_string();
        }
        if (seen_.insert(absolute.string()).second) inputs_.push_back({path, name, std::nullopt});
        return {};
    }

    base::Result<void> add_folder(const fs::path& folder, const fs::path& root) {
        // Tested only when a root was given, since otherwise the root is the folder itself. The
        // root folder passes, its relative path being ".".
        if (root_ && !name_below(absolute_normal(folder), *root_))
            return base::Error{quoted(folder) + " is not inside --root " + quoted(*root_)};
        // Depth first, each folder's entries sorted, so that every shard and every rerun lists the same.
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        if (ec) {
            const fs::path absolute = absolute_normal(folder);
            // An unreadable folder becomes an input with a problem, so the rest is still listed
            // and the shard its name hashes to reports it as failed.
            inputs_.push_back({folder, absolute.lexically_relative(root).generic_string(),
                               "cannot read the folder: " + ec.message()});
            return {};
        }
        std::vector<fs::directory_entry> entries;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            entries.push_back(*it);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const fs::directory_entry& e : entries) {
            // Hidden files are no recordings: among them are our own records of what is done.
            if (is_hidden(e.path())) continue;
            std::error_code type_ec;
            if (e.is_directory(type_ec)) {
                // The root is handed down unchanged, so a file in sub-folder s of x is named
                // "s/a.wav" at any depth of the walk.
                base::Result<void> added = add_folder(e.path(), root);
                if (!added) return added;
            } else if (e.is_regular_file(type_ec) && is_media_file_name(e.path())) {
                const fs::path absolute = absolute_normal(e.path());
                if (seen_.insert(absolute.string()).second)
                    inputs_.push_back({e.path(), absolute.lexically_relative(root).generic_string(), std::nullopt});
            }
        }
        return {};
    }

    static base::Result<std::string> name_below(const fs::path& absolute, const fs::path& root) {
        // Compared by component, not by characters: for root /data, /data/a/x.wav gives "a/x.wav",
        // while /database/x.wav gives "../database/x.wav" and is refused. The result is empty when
        // no relative path exists.
        const fs::path relative = absolute.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..")
            return base::Error{quoted(absolute) + " is not inside --root " + quoted(root)};
        return relative.generic_string();
    }

    std::optional<fs::path> root_;
    std::vector<BatchInput> inputs_;
    // Absolute normalized paths of the files listed so far, shared by add_file and add_folder.
    std::set<std::string> seen_;
};

}  // namespace

std::string quoted(const fs::path& p) {
    std::string q = "\"";
    q += p.string();
    q += '"';
    return q;
}

// Applied only to files found while walking a folder; a file named directly is taken whatever its
// extension.
bool is_media_file_name(const fs::path& path) {
    std::string ext = path.extension().string();
    // The extension includes its dot, so this turns away names with no extension and names ending
    // in a dot.
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

// Paths come first, then the manifest's lines, which are relative to the current directory, not to
// the manifest. The first error ends the whole listing.
base::Result<std::vector<BatchInput>> list_inputs(const InputRequest& request) {
    Lister lister(request);
    for (const std::string& p : request.paths) {
        base::Result<void> added = lister.add(p);
        if (!added) return added.error();
    }
    if (request.manifest) {
        std::ifstream in(*request.manifest);
        if (!in) return base::Error{"cannot read the manifest " + quoted(*request.manifest)};
        for (std::string line; std::getline(in, line);) {
            // Lets a manifest with CRLF line ends name the same files as one with LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            base::Result<void> added = lister.add(line);
            if (!added) return added.error();
        }
        // The loop ends alike at the end of the file and on a read error; without this test a
        // partly read manifest would pass for a complete one.
        if (in.bad()) return base::Error{"cannot read the manifest " + quoted(*request.manifest)};
    }
    return lister.take();
}

// The path of the outputs without their extension: "a/talk.mp3" with output folder out gives
// out/a/talk. Since the extension is dropped, talk.mp3 and talk.wav in one folder get the same
// stem.
fs::path output_stem(const BatchInput& input, const std::optional<fs::path>& output_dir) {
    if (!output_dir) return input.path.parent_path() / input.path.stem();
    const fs::path name(input.name);
    return *output_dir / name.parent_path() / name.stem();
}

void mark_shared_outputs(std::vector<BatchInput>& inputs, const std::optional<fs::path>& output_dir) {
    std::map<std::string, std::vector<size_t>> by_stem;
    // Inputs that already have a problem write no outputs, so they cannot clash with others.
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!inputs[i].problem) by_stem[absolute_normal(output_stem(inputs[i], output_dir)).string()].push_back(i);
    for (const auto& [stem, users] : by_stem) {
        if (users.size() < 2) continue;
        for (size_t i : users) {
            // For users 3, 7 and 9, input 3 names 7, while 7 and 9 name 3. All of them fail, so
            // the result does not depend on which comes first.
            const size_t other = users[i == users[0] ? 1 : 0];
            inputs[i].problem = "its outputs (" + output_stem(inputs[i], output_dir).string() +
                                ".*) would be those of " + quoted(inputs[other].path) +
                                " too: give --root a folder above both, or move one";
        }
    }
}

// The value decides which shard takes a file, so it must be the same on every machine of a job;
// another hash would redistribute the inputs. The multiplication wraps modulo 2^64.
uint64_t fnv1a_64(std::string_view bytes) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and
        // the hash would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// Needs a count above 0, which parse_shard and choose_shard ensure. It depends on the name alone,
// so adding a file moves no other file to another shard.
bool in_shard(const BatchInput& input, const Shard& shard) { return fnv1a_64(input.name) % shard.count == shard.index; }

namespace {

std::optional<uint64_t> parse_whole(std::string_view s) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Comparing the end refuses trailing text such as "3x"; from_chars itself refuses signs,
    // leading spaces and values beyond 64 bits.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

base::Result<Shard> parse_shard(const std::string& text) {
    const auto slash = text.find('/');
    // Without a slash this parses an empty string, which yields nothing and leads to the error
    // below. "2/8" gives shard 2 of 8; "8/8" and "1/2/3" are refused.
    const auto index = parse_whole(std::string_view(text).substr(0, slash == std::string::npos ? 0 : slash));
    const auto count =
        slash == std::string::npos ? std::nullopt : parse_whole(std::string_view(text).substr(slash + 1));
    if (!index || !count || *count == 0 || *index >= *count)
        return base::Error{"--shard takes I/N, the shard I (from 0) of N, not '" + text + "'"};
    return Shard{*index, *count, "--shard"};
}

// The first source that applies wins: --shard, then a Slurm array, then JOB_COMPLETION_INDEX, then
// a single shard. With --shard neither the environment nor --shards is looked at.
base::Result<Shard> choose_shard(const std::optional<Shard>& given, std::optional<uint64_t> shards_given,
                                 const std::function<const char*(const char*)>& environment) {
    if (given) return *given;
    // Keeps three cases apart: an unset variable is an empty optional, a whole number its value,
    // and anything else an error, the empty string included.
    const auto number = [&](const char* name) -> base::Result<std::optional<uint64_t>> {
        const char* v = environment(name);
        if (v == nullptr) return std::optional<uint64_t>();
        if (const auto n = parse_whole(v)) return std::optional<uint64_t>(*n);
        return base::Error{std::string(name) + " is '" + v + "', not a whole number"};
    };
    const auto task = number("SLURM_ARRAY_TASK_ID");
    if (!task) return task.error();
    if (*task) {
        const auto count = number("SLURM_ARRAY_TASK_COUNT");
        const auto min = number("SLURM_ARRAY_TASK_MIN");
        const auto step = number("SLURM_ARRAY_TASK_STEP");
        if (!count) return count.error();
        if (!min) return min.error();
        if (!step) return step.error();
        if (!*count || **count == 0) return base::Error{"SLURM_ARRAY_TASK_ID is set without SLURM_ARRAY_TASK_COUNT"};
        // The step is raised to at least 1 because it divides below.
        const uint64_t first = min->value_or(0), stride = std::max<uint64_t>(step->value_or(1), 1);
        // With --array=10-30:10, task 20 becomes (20 - 10) / 10 = 1 of 3. The test for id < first
        // must come first, as the unsigned subtraction would wrap.
        const uint64_t id = **task;
        // Task ids of a range "A-B:S" map to 0..count-1; any other list cannot be told apart from it.
        if (id < first || (id - first) % stride != 0 || (id - first) / stride >= **count)
            return base::Error{"SLURM_ARRAY_TASK_ID " + std::to_string(id) + " is not one of " +
                               std::to_string(**count) + " evenly spaced tasks from " + std::to_string(first) +
                               ": submit the array as a range (--array=0-N), or pass --shard I/N"};
        // In a Slurm array --shards only confirms the count; it never replaces it.
        if (shards_given && *shards_given != **count)
            return base::Error{"--shards " + std::to_string(*shards_given) + " differs from the job array's " +
                               std::to_string(**count) + " tasks"};
        return Shard{(id - first) / stride, **count, "SLURM_ARRAY_TASK_ID " + std::to_string(id)};
    }
    const auto job_index = number("JOB_COMPLETION_INDEX");
    if (!job_index) return job_index.error();
    if (*job_index) {
        // The index alone does not tell how many shards there are, so the count has to come from
        // --shards.
        if (!shards_given)
            return base::Error{"JOB_COMPLETION_INDEX is set: give the Job's completions as --shards N, or --shard I/N"};
        if (**job_index >= *shards_given)
            return base::Error{"JOB_COMPLETION_INDEX " + std::to_string(**job_index) + " is not below --shards " +
                               std::to_string(*shards_given)};
        return Shard{**job_index, *shards_given, "JOB_COMPLETION_INDEX"};
    }
    // --shards 1 passes, as it means the same as no sharding.
    if (shards_given && *shards_given != 1)
        return base::Error{"--shards needs JOB_COMPLETION_INDEX or a Slurm job array to say which shard this is"};
    // One shard takes every input, since any hash % 1 is 0.
    return Shard{0, 1, ""};
}

}  // namespace lumaro::whisper::tool
