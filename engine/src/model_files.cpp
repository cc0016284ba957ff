/*
 * Describes the known model and vocabulary files and looks after them in a local folder: finding,
 * downloading, checking, listing, importing and deleting. ensure_file() returns early when the
 * file's hash already matches; otherwise download() locks a part file and download_into()
 * alternates fetch() with a hash check until the part is renamed into place. During a fetch,
 * libcurl's callbacks share one Transfer and note there why they stopped, which fetch() turns into
 * an exception. Helpers throw, and as_result() converts that into an Error for the public calls
 * built on it.
 */
#include "lumaro/model_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "checkpoint.h"
#include "sha256.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::whisper {

namespace {

// Failures inside this file are exceptions; each public function turns them into an Error.
class ModelFileError : public std::runtime_error {
    using runtime_error::runtime_error;
};

// The download was stopped through DownloadOptions::cancel.
class DownloadCancelled : public ModelFileError {
    using ModelFileError::ModelFileError;
};

// The Result's type follows from what run returns. DownloadCancelled is itself a std::exception,
// so its handler must stand first, or a cancel would be reported under the caller's general code.
template <typename Run>
auto as_result(ErrorCode code, Run&& run) -> Result<decltype(run())> {
    try {
        return run();
    } catch (const DownloadCancelled& e) {
        return Error{ErrorCode::cancelled, e.what()};
    } catch (const std::exception& e) {
        return Error{code, e.what()};
    }
}

// The reference's download table, with what the app and the page show of each model. The SHA-256
// of a whole file is also the second-to-last part of its address; the alignment heads and dims are
// the official checkpoints'. "large" is large-v3 and "turbo" large-v3-turbo, sharing their files.
// The menu is the page's model menu (ui/src/state/models.gen.ts, printed from this table).
const ModelInfo kModelRows[] = {
    {.name = "tiny.en",
     .label = "Tiny English",
     .sha256 = "d3dd57d32accea0b295c96e26691aa14d8822fac7d9d27d5dc00b4ca2826dd03",
     .size_bytes = 75571315,
     .multilingual = false,
     .alignment_heads = "1:0 2:0 2:5 3:0 3:1 3:2 3:3 3:4",
     .dims = {80, 51864, 1500, 384, 6, 4, 448, 384, 6, 4},
     .menu = 2,
     .menu_label = "Tiny English"},
    {.name = "tiny",
     .label = "Tiny",
     .sha256 = "65147644a518d12f04e32d6f3b26facc3f8dd46e5390956a9424a650c0ce22b9",
     .size_bytes = 75572083,
     .alignment_heads = "2:2 3:0 3:2 3:3 3:4 3:5",
     .dims = {80, 51865, 1500, 384, 6, 4, 448, 384, 6, 4},
     .menu = 1,
     .menu_label = "Tiny (fastest)"},
    {.name = "base.en",
     .label = "Base English",
     .sha256 = "25a8566e1d0c1e2231d1c762132cd20e0f96a85d16145c3a00adf5d1ac670ead",
     .size_bytes = 145261783,
     .multilingual = false,
     .alignment_heads = "3:3 4:7 5:1 5:5 5:7",
     .dims = {80, 51864, 1500, 512, 8, 6, 448, 512, 8, 6},
     .menu = 4,
     .menu_label = "Base English"},
    {.name = "base",
     .label = "Base",
     .sha256 = "ed3a0b6b1c0edf879ad9b11b1af5a0e6ab5db9205f891f668f8b0e6c6326e34e",
     .size_bytes = 145262807,
     .alignment_heads = "3:1 4:2 4:3 4:7 5:1 5:2 5:4 5:6",
     .dims = {80, 51865, 1500, 512, 8, 6, 448, 512, 8, 6},
     .menu = 3,
     .menu_label = "Base"},
    {.name = "small.en",
     .label = "Small English",
     .sha256 = "f953ad0fd29cacd07d5a9eda5624af0f6bcf2258be67c92b79389873d91e0872",
     .size_bytes = 483615683,
     .multilingual = false,
     .alignment_heads = "6:6 7:0 7:3 7:8 8:2 8:5 8:7 9:0 9:4 9:8 9:10 10:0 10:1 10:2 10:3 10:6 10:11 11:2 11:4",
     .dims = {80, 51864, 1500, 768, 12, 12, 448, 768, 12, 12},
     .menu = 6,
     .menu_label = "Small English"},
    {.name = "small",
     .label = "Small",
     .sha256 = "9ecf779972d90ba49c06d968637d720dd632c55bbf19d441fb42bf17a411e794",
     .size_bytes = 483617219,
     .alignment_heads = "5:3 5:9 8:0 8:4 8:7 8:8 9:0 9:7 9:9 10:5",
     .dims = {80, 51865, 1500, 768, 12, 12, 448, 768, 12, 12},
     .menu = 5,
     .menu_label = "Small"},
    {.name = "medium.en",
     .label = "Medium English",
     .sha256 = "d7440d1dc186f76616474e0ff0b3b6b879abc9d1a4926b7adfa41db2d497ab4f",
     .size_bytes = 1528006491,
     .multilingual = false,
     .alignment_heads =
         "11:4 14:1 14:12 14:14 15:4 16:0 16:4 16:9 17:12 17:14 18:7 18:10 18:15 20:0 20:3 20:9 20:14 21:12",
     .dims = {80, 51864, 1500, 1024, 16, 24, 448, 1024, 16, 24},
     .menu = 8,
     .menu_label = "Medium English"},
    {.name = "medium",
     .label = "Medium",
     .sha256 = "345ae4da62f9b3d59415adc60127b97c714f32e89e936602e85993674d08dcb1",
     .size_bytes = 1528008539,
     .alignment_heads = "13:15 15:4 15:15 16:1 20:0 23:4",
     .dims = {80, 51865, 1500, 1024, 16, 24, 448, 1024, 16, 24},
     .menu = 7,
     .menu_label = "Medium"},
    {.name = "large-v1",
     .label = "Large v1",
     .sha256 = "e4b87e7e0bf463eb8e6956e646f1e277e901512310def2c24bf0e11bd3c28e9a",
     .size_bytes = 3086999982,
     .alignment_heads = "9:19 11:2 11:4 11:17 22:7 22:11 22:17 23:2 23:15",
     .dims = {80, 51865, 1500, 1280, 20, 32, 448, 1280, 20, 32}},
    {.name = "large-v2",
     .label = "Large v2",
     .sha256 = "81f7c96c852ee8fc832187b0132e569d6c3065a3252ed18e56effd0b6a73e524",
     .size_bytes = 3086999982,
     .alignment_heads = "10:12 13:17 16:11 16:12 16:13 17:15 17:16 18:4 18:11 18:19 19:11 21:2 21:3 22:3 22:9 22:12 "
                        "23:5 23:7 23:13 25:5 26:1 26:12 27:15",
     .dims = {80, 51865, 1500, 1280, 20, 32, 448, 1280, 20, 32}},
    {.name = "large-v3",
     .label = "Large v3",
     .sha256 = "e5b1a55b89c1367dacf97e3e19bfd829a01529dbfdeefa8caeb59b3f1b81dadb",
     .size_bytes = 3087371615,
     .alignment_heads = "7:0 10:17 12:18 13:12 16:1 17:14 19:11 21:4 24:1 25:6",
     .dims = {128, 51866, 1500, 1280, 20, 32, 448, 1280, 20, 32},
     .listed = false},
    {.name = "large", .label = "Large (v3)", .alias_of = "large-v3", .menu = 9, .menu_label = "Large (accurate)"},
    {.name = "large-v3-turbo",
     .label = "Large v3 turbo",
     .sha256 = "aff26ae408abcba5fbf8813c21e62b0941638c5f6eebfb145be0c9839262a19a",
     .alignment_heads = "2:4 2:11 3:3 3:6 3:11 3:14",
     .dims = {128, 51866, 1500, 1280, 20, 32, 448, 1280, 20, 4},
     .listed = false},
    {.name = "turbo", .label = "Turbo (large-v3-turbo)", .alias_of = "large-v3-turbo"},
};

// The hash and the file name are appended to this, so it must end in a slash.
constexpr std::string_view kModelAddress = "https://openaipublic.azureedge.net/main/whisper/models/";

// Completes the rows with what can be derived. An alias keeps its own name, label and menu place
// but takes the facts about the file from the row it points to, so "large" ends up with the hash
// of large-v3 and the file name large-v3.pt.
std::vector<ModelInfo> model_table() {
    std::vector<ModelInfo> models(std::begin(kModelRows), std::end(kModelRows));
    for (ModelInfo& model : models) {
        if (!model.alias_of.empty()) {
            // The search runs over the constant rows, not the copies being changed, so an alias
            // may stand before or after its target.
            const auto file = std::find_if(std::begin(kModelRows), std::end(kModelRows),
                                           [&](const ModelInfo& m) { return m.name == model.alias_of; });
            // An alias of an alias is refused too, because its target has no hash or dims of its
            // own to copy.
            if (file == std::end(kModelRows) || !file->alias_of.empty())
                throw std::logic_error("model table: " + std::string(model.name) + " is an alias of no file's row");
            model.sha256 = file->sha256;
            model.size_bytes = file->size_bytes;
            model.multilingual = file->multilingual;
            model.alignment_heads = file->alignment_heads;
            model.dims = file->dims;
        }
        model.file_name = std::string(model.alias_of.empty() ? model.name : model.alias_of) + ".pt";
        // Built only after the alias has taken over its target's hash, since the hash is a part of
        // the address.
        model.url = std::string(kModelAddress) + std::string(model.sha256) + "/" + model.file_name;
    }
    return models;
}

}  // namespace

const std::vector<ModelInfo>& official_models() {
    // Built once, on first use, and not changed afterwards, so the pointers find_model() hands out
    // stay valid.
    static const std::vector<ModelInfo> models = model_table();
    return models;
}

const VocabularyInfo& vocabulary_info(bool multilingual) {
    // Pinned to one commit of the reference, whose package ships them.
    static const VocabularyInfo kMultilingual{
        "multilingual.tiktoken",
        "https://raw.githubusercontent.com/openai/whisper/c0d2f624c09dc18e709e37c2ad90c039a4eb72a2/whisper/assets/"
        "multilingual.tiktoken",
        "b34b360dbb493e781e479794586d661700670d65564001f23024971d1f2fa126"};
    static const VocabularyInfo kEnglish{
        "gpt2.tiktoken",
        "https://raw.githubusercontent.com/openai/whisper/c0d2f624c09dc18e709e37c2ad90c039a4eb72a2/whisper/assets/"
        "gpt2.tiktoken",
        "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930"};
    return multilingual ? kMultilingual : kEnglish;
}

// The match is exact and case-sensitive. An alias is found as its own row, and an unknown name
// gives null.
const ModelInfo* find_model(std::string_view name) {
    const auto& models = official_models();
    const auto it = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.name == name; });
    return it == models.end() ? nullptr : &*it;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string in_quotes(std::string_view label) {
    std::string text(1, '"');
    text.append(label);
    text.push_back('"');
    return text;
}

// Whole seconds are shown without a fraction: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// A missing file counts as 0 bytes, which lets delete_model_file() add up sizes without a special
// case.
uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// The file a download writes into: opened (created when missing) and locked, so a second
// downloader of the same file, in this process or another, is refused rather than interleaved.
class PartialFile {
public:
    PartialFile(const std::filesystem::path& path, const std::string& failure_prefix) : path_(path) {
        // There is no O_TRUNC, because the bytes of an interrupted download must survive the open
        // for fetch() to continue after them.
        fd_ = base::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_.valid()) {
            throw ModelFileError(failure_prefix + "cannot write in the model folder " + path.parent_path().string() +
                                 ": " + std::strerror(errno));
        }
        // LOCK_NB refuses at once instead of waiting. The lock belongs to the open file, so it is
        // released when fd_ closes or the process dies, and a crash leaves no stale lock behind.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            throw ModelFileError(failure_prefix + "another download of " + path.stem().string() + " is running into " +
                                 path.parent_path().string());
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    uint64_t size() const {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    // ftruncate() does not move the write position. Without the seek, the next write would land at
    // the old offset and leave a gap of zeros before it.
    bool truncate() { return ::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0; }

    // A write may take only a piece of the block, so the loop goes on with the rest. After false,
    // some of the block may already be in the file.
    bool append(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Runs while another failure is being handled, so an error from the removal is dropped and
    // does not replace it.
    void discard() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    // Flushes and moves the file into place.
    void commit(const std::filesystem::path& destination, const std::string& failure_prefix) {
        // The data must reach the disk before the rename does; otherwise a power cut could leave
        // the final name on an incomplete file.
        if (::fsync(fd_.get()) != 0)
            throw ModelFileError(failure_prefix + "cannot write " + destination.string() + ": " + std::strerror(errno));
        std::error_code ec;
        // The part lies in the same folder as the destination, so the rename replaces an old file
        // in one step and a reader sees either the old file or the new one.
        std::filesystem::rename(path_, destination, ec);
        if (ec)
            throw ModelFileError(failure_prefix + "cannot move the download into place at " + destination.string() +
                                 ": " + ec.message());
    }

private:
    std::filesystem::path path_;
    base::UniqueFd fd_;
};

// One file to fetch: what it is, where it goes, and how to say what went wrong.
struct Job {
    std::string label;  // the model's name, or the vocabulary's file name
    std::string file_name;
    std::string url;
    // Only a view: the text it refers to must outlive the job.
    std::string_view sha256;
    // Zero means unknown, as for the vocabularies. It switches off the space check made in advance
    // and the test for a part that is already whole.
    uint64_t known_size = 0;
    std::filesystem::path folder;
    // Set by ensure_file() before the job goes any further; the functions below dereference it
    // without a check.
    const DownloadOptions* options = nullptr;

    std::string failed() const { return "The download of " + in_quotes(label) + " failed: "; }
};

// A free_space function in the options takes the place of asking the file system.
uint64_t free_bytes(const Job& job) {
    return job.options->free_space ? job.options->free_space(job.folder) : free_space_of(job.folder);
}

// The need is rounded up and the free space down, so the shortage stays visible: 100.6 MB needed
// with 100.2 MB free reads as 101 against 100, not as two equal figures.
std::string space_message(const Job& job, uint64_t needed, uint64_t free) {
    return "Not enough space in " + job.folder.string() + ": " + job.label + " needs " + megabytes_text(needed, true) +
           ", " + megabytes_text(free, false) + " free";
}

// The state of one request, shared by fetch() and the callbacks it gives to libcurl. A callback
// can only tell the library to stop, so it records the reason here for fetch() to read once the
// transfer has returned.
struct Transfer {
    const Job* job = nullptr;
    PartialFile* file = nullptr;
    CURL* curl = nullptr;
    uint64_t offset = 0;    // bytes of the file before this request's body
    uint64_t received = 0;  // of this request's body
    uint64_t total = 0;     // of the whole file; 0 while unknown
    bool body_started = false;
    bool write_failed = false;
    // Saved at the moment of failure, because later calls may overwrite errno before the message
    // is built.
    int write_errno = 0;
    bool cancelled = false;
    bool stalled = false;
    std::string refused;  // set when the body was refused before a byte of it was written
    Clock::time_point last_data;
    Clock::time_point last_status;
    uint64_t bytes_at_last_status = 0;
    double rate = 0;
    // Starts below zero so that 0 % is reported as well.
    int last_percent = -1;

    uint64_t whole() const { return offset + received; }

    // Percentages go out only when they rise, whatever force says. Status reports are held back to
    // one per status_interval unless forced, as at the start and the end of a fetch.
    void report(bool force) {
        const DownloadOptions& o = *job->options;
        if (o.progress && total > 0) {
            // The cap covers a file that turns out longer than total. While total is unknown there
            // is no percentage to give, and the division by zero is avoided.
            const int percent = static_cast<int>(std::min<uint64_t>(100, whole() * 100 / total));
            if (percent > last_percent) {
                last_percent = percent;
                o.progress(percent);
            }
        }
        if (!o.status) return;
        const auto now = Clock::now();
        const auto elapsed = now - last_status;
        if (!force && elapsed < o.status_interval) return;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        // Guards the division when no time has passed since the last report. The new rate keeps 70
        // % of the old one: 10 MB/s followed by a measured 20 MB/s gives 13 MB/s.
        if (seconds > 0) {
            const double recent = static_cast<double>(whole() - bytes_at_last_status) / seconds;
            // Smoothed, so one slow block does not make the figure jump.
            rate = rate == 0 ? recent : 0.7 * rate + 0.3 * recent;
        }
        last_status = now;
        bytes_at_last_status = whole();
        o.status({DownloadStatus::State::running, whole(), total, rate, {}});
    }

    // The cancel flag is optional, so a null pointer means the download cannot be cancelled.
    bool cancel_requested() const { return job->options->cancel && job->options->cancel->load(); }
};

// The first block of the body: a 206 continues the part, a 200 (a server that ignores ranges)
// starts it over. Also where the space is checked against what the server announced.
bool start_body(Transfer& t) {
    t.body_started = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Any answer but 206 carries the file from its first byte, and appending that to the bytes
    // already held would give a corrupt file.
    if (status != 206 && t.offset > 0) {
        if (!t.file->truncate()) {
            t.write_failed = true;
            t.write_errno = errno;
            return false;
        }
        t.offset = 0;
    }
    // For a 206 the length covers only the rest: 400 bytes held and 600 announced make a total of
    // 1000. A length of -1 means the server gave none, and the known size stays in force.
    if (length >= 0) t.total = t.offset + static_cast<uint64_t>(length);
    if (length > 0) {
        const uint64_t free = free_bytes(*t.job);
        // Only the body still to come needs room, as the bytes before offset are already on the
        // disk.
        if (free < static_cast<uint64_t>(length)) {
            t.refused = space_message(*t.job, static_cast<uint64_t>(length), free);
            return false;
        }
    }
    return true;
}

// libcurl takes any return value other than the number of bytes it passed as an order to stop, so
// for a block with data each return of 0 ends the transfer. The cancel check comes first, so
// nothing more is written after a request to stop.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (t->cancel_requested()) {
        t->cancelled = true;
        return 0;
    }
    if (!t->body_started && !start_body(*t)) return 0;
    if (!t->file->append(data, bytes)) {
        t->write_failed = true;
        t->write_errno = errno;
        return 0;  // makes curl stop with a write error
    }
    t->received += bytes;
    t->last_data = Clock::now();
    t->report(false);
    return bytes;
}

// Called by curl about once a second when nothing arrives, so a stall and a cancel are seen
// without data.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer.
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_requested()) {
        t->cancelled = true;
        return 1;
    }
    // last_data is set when the fetch begins and renewed with each block, so the limit also covers
    // the wait for the first byte.
    if (Clock::now() - t->last_data > t->job->options->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Lets unique_ptr free the handle on every way out of fetch(), including its many throws.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// These failures come before any connection to the server exists, so the advice is to check the
// network. fetch() adds the timeout that got no HTTP status.
bool is_unreachable(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return true;
        default: return false;
    }
}

// What went wrong, in words a person can act on; the library's own texts carry byte counts and
// protocol jargon ("transfer closed with 72107116 bytes remaining to read").
std::string transfer_failure(CURLcode result, long status) {
    switch (result) {
        // Arises because fetch() sets CURLOPT_FAILONERROR; the status is what tells these cases
        // apart.
        case CURLE_HTTP_RETURNED_ERROR:
            if (status == 404) return "the server has no such file (HTTP 404)";
            if (status == 401 || status == 403)
                return "the server refused the request (HTTP " + std::to_string(status) + ")";
            if (status >= 500) return "the server failed (HTTP " + std::to_string(status) + "); try again later";
            return "the server answered HTTP " + std::to_string(status);
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING: return "the connection was lost before the file was complete";
        case CURLE_OPERATION_TIMEDOUT: return "the server took too long to answer";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return "the secure connection could not be set up (check the system's date and certificates)";
        case CURLE_TOO_MANY_REDIRECTS: return "the server sent the request round in circles (too many redirects)";
        case CURLE_UNSUPPORTED_PROTOCOL: return "the address is not an http or https address";
        default: return "the transfer failed (error " + std::to_string(static_cast<int>(result)) + ")";
    }
}

// A refused range is not a failure in itself, since the part may be complete. The hash check that
// follows decides.
enum class Fetched { complete, range_refused };

// Fetches the rest of the file into the part. Throws ModelFileError on every failure but a refused
// range (the part already holds the whole file, or more than it).
Fetched fetch(const Job& job, PartialFile& file) {
    const DownloadOptions& o = *job.options;
    Transfer t;
    t.job = &job;
    t.file = &file;
    // The size of the part is the only record of earlier progress, so resuming needs no separate
    // bookkeeping.
    t.offset = file.size();
    t.total = job.known_size;
    t.last_data = t.last_status = Clock::now();
    t.bytes_at_last_status = t.offset;
    // A freshly opened part has its write position at 0, so without this seek the resumed data
    // would overwrite the beginning.
    if (::lseek(file.fd(), 0, SEEK_END) < 0)
        throw ModelFileError(job.failed() + "cannot read " + file.path().string() + ": " + std::strerror(errno));

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw ModelFileError(job.failed() + "the download library failed to start");
    t.curl = curl.get();
    CURL* c = curl.get();
    // An open range: "1000-" asks for everything from byte 1000 to the end.
    const std::string range = std::to_string(t.offset) + "-";
    curl_easy_setopt(c, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Set for redirects as well, so a server cannot send the request on to another kind of
    // address, such as a local file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Without this the body of an error page, such as one for a 404, would be delivered to
    // on_data() and written into the part.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which is needed when several threads run.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    // Set by hand rather than with CURLOPT_RESUME_FROM, so a server that ignores it (200) restarts
    // the part instead of failing.
    if (t.offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress callbacks are off by default. Without this line on_progress() would not be called,
    // and a silent connection could be neither cancelled nor declared stalled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    t.report(true);
    const CURLcode result = curl_easy_perform(c);

    // The recorded reasons are tested before result, because libcurl reports a stop from a
    // callback only as a general write or abort error.
    if (t.cancelled) throw DownloadCancelled("The download of " + in_quotes(job.label) + " was cancelled");
    if (!t.refused.empty()) throw ModelFileError(t.refused);
    if (t.stalled) {
        throw ModelFileError("The download of " + in_quotes(job.label) + " stalled (no data for " +
                             seconds_text(o.stall_timeout) + ")");
    }
    if (t.write_failed) {
        throw ModelFileError(job.failed() + "cannot write " + job.file_name + " into " + job.folder.string() + ": " +
                             std::strerror(t.write_errno));
    }
    if (result != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // 416 means the range starts at or past the end of the file, so the part has at least as
        // many bytes as the server's copy.
        if (status == 416 && t.offset > 0) return Fetched::range_refused;
        // A timeout without any HTTP status means that no answer came at all, so it is worded as
        // an unreachable server and not as a slow one.
        if (is_unreachable(result) || (result == CURLE_OPERATION_TIMEDOUT && status == 0)) {
            throw ModelFileError(job.failed() + "Can't reach the model server. Check the connection, or download " +
                                 job.file_name + " from " + job.url + " into " + job.folder.string());
        }
        const std::string reason = transfer_failure(result, status);
        // Only breaks in the middle of a connection promise a resume. The bytes received so far
        // remain in the part, and whole() counts them together with those of earlier runs.
        if (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING) {
            throw ModelFileError("The download of " + in_quotes(job.label) + " was interrupted: " + reason +
                                 "; it resumes from " + megabytes_text(t.whole(), false) + " next time");
        }
        throw ModelFileError(job.failed() + "cannot download " + job.file_name + " from " + job.url + ": " + reason);
    }
    // Forced, because the last blocks may have arrived within the status interval and gone
    // unreported.
    t.report(true);
    return Fetched::complete;
}

// The hash is taken over the file on disk and not over the arriving blocks, so bytes kept from an
// earlier run are checked too.
std::string verify_part(const Job& job, const PartialFile& file) {
    if (job.options->status) {
        const uint64_t size = file.size();
        job.options->status({DownloadStatus::State::verifying, size, size, 0, {}});
    }
    try {
        return sha256_file(file.path());
    } catch (const std::exception& e) {
        throw ModelFileError(job.failed() + e.what());
    }
}

// Makes two attempts, because the first may build on a part whose old bytes do not belong to the
// file. A mismatch empties the part, and the second attempt fetches everything from the start.
// Nothing reaches the destination before its hash matches.
void download_into(const Job& job, PartialFile& file, const std::filesystem::path& destination) {
    const uint64_t kept = file.size();
    // Only the missing bytes count: a file of 1000 bytes with 400 kept needs room for 600.
    if (job.known_size > kept) {
        // Checked before a byte goes to the network or the disk.
        const uint64_t free = free_bytes(job);
        if (free < job.known_size - kept) throw ModelFileError(space_message(job, job.known_size - kept, free));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The process may have ended after the last byte but before the rename. Such a part goes
        // straight to the hash check without a request.
        const bool whole_already = job.known_size > 0 && file.size() == job.known_size;
        // The return value is ignored, as a complete fetch and a refused range both lead to the
        // same hash check.
        if (!whole_already) (void)fetch(job, file);
        if (verify_part(job, file) == job.sha256) {
            file.commit(destination, job.failed());
            return;
        }
        // Also done after the second mismatch. The part is then empty, so download() removes it
        // and a later call does not resume from bytes that failed.
        if (!file.truncate())
            throw ModelFileError(job.failed() + "cannot write " + file.path().string() + ": " + std::strerror(errno));
        // Announced only when another attempt follows; the second mismatch ends in the exception
        // below.
        if (attempt == 0 && job.options->status) {
            job.options->status(
                {DownloadStatus::State::running, 0, job.known_size, 0,
                 "The download of " + in_quotes(job.label) + " failed its SHA-256 check; starting over"});
        }
    }
    throw ModelFileError("The download of " + in_quotes(job.label) + " failed its SHA-256 check");
}

void download(const Job& job, const std::filesystem::path& destination) {
    // Lives until this function returns, so the lock is held over the fetch, the hash check and
    // the rename alike.
    PartialFile file(partial_download_path(job.folder, job.file_name), job.failed());
    try {
        download_into(job, file, destination);
    } catch (const ModelFileError&) {
        // A part is kept to be resumed; an empty one holds nothing worth keeping.
        if (file.size() == 0) file.discard();
        // DownloadCancelled comes through here as well, so a cancelled download keeps its part.
        // The bare throw preserves the exact type, by which as_result() recognises a cancel.
        throw;
    }
}

// Parts named <file>.part-XXXXXX by earlier versions, which never resumed them: a killed
// download left them behind, and one untouched for ten minutes is abandoned.
void remove_abandoned_parts(const std::filesystem::path& cache_dir, std::string_view file_name) {
    const std::string prefix = std::string(file_name) + ".part-";
    const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir, ec)) {
        const std::string name = entry.path().filename().string();
        // rfind() with position 0 is a test for the prefix. The prefix ends in a hyphen, so the
        // current part, named only ".part", does not match.
        if (name.rfind(prefix, 0) != 0 || !entry.is_regular_file(ec)) continue;
        const auto modified = entry.last_write_time(ec);
        // If the time could not be read, modified means nothing, and the file is left in place.
        if (!ec && modified < cutoff) std::filesystem::remove(entry.path(), ec);
    }
}

// Returns the path of a file whose hash is right, downloading it only if needed. The job keeps a
// pointer to options, which therefore has to live until the call returns.
std::filesystem::path ensure_file(Job job, std::string_view official_url, const DownloadOptions& options) {
    job.options = &options;
    std::error_code ec;
    std::filesystem::create_directories(job.folder, ec);
    if (ec)
        throw ModelFileError(job.failed() + "cannot create the model folder " + job.folder.string() + ": " +
                             ec.message());
    const std::filesystem::path destination = job.folder / job.file_name;
    if (std::filesystem::is_regular_file(destination, ec)) {
        try {
            // The whole file is hashed on each call, so a damaged or outdated copy is noticed and
            // replaced.
            if (sha256_file(destination) == job.sha256) return destination;
        } catch (const std::exception&) {
            // Unreadable: fetch it again below; the rename replaces it.
        }
    }
    remove_abandoned_parts(job.folder, job.file_name);
    job.url = std::string(official_url);
    // A base address is used without the hash folder of the official one. Whether it ends in
    // "models" or "models/", the result ends in "models/tiny.pt".
    if (!options.base_url.empty()) {
        job.url = options.base_url;
        if (job.url.back() != '/') job.url += '/';
        job.url += job.file_name;
    }
    download(job, destination);
    return destination;
}

}  // namespace

// The name depends only on the file, for example tiny.pt.part. That is how a later run finds the
// part to resume, and how two downloaders meet at the same lock.
std::filesystem::path partial_download_path(const std::filesystem::path& cache_dir, std::string_view file_name) {
    return cache_dir / (std::string(file_name) + ".part");
}

// The folder may not exist yet, so the search climbs to the nearest parent that does: for /a/b/c
// with only /a present, /a is measured. A relative name with no existing parent ends up empty and
// becomes the current folder.
uint64_t free_space_of(const std::filesystem::path& folder) {
    std::filesystem::path probe = folder;
    std::error_code ec;
    while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe != probe.parent_path())
        probe = probe.parent_path();
    if (probe.empty()) probe = ".";
    struct statvfs info {};
    // On failure the result is 0, which the space checks read as a full disk.
    if (::statvfs(probe.c_str(), &info) != 0) return 0;
    // f_bavail leaves out the blocks reserved for the superuser, and it counts in units of
    // f_frsize. The cast comes first so that the product is computed in 64 bits.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Counts in units of 1024 * 1024 bytes: 1.5 of them give "2 MB" rounded up and "1 MB" rounded
// down.
std::string megabytes_text(uint64_t bytes, bool round_up) {
    constexpr uint64_t kMegabyte = 1024 * 1024;
    const uint64_t whole = round_up ? (bytes + kMegabyte - 1) / kMegabyte : bytes / kMegabyte;
    return std::to_string(whole) + " MB";
}

namespace {

bool file_is_official(const std::filesystem::path& file, const ModelInfo& model) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw ModelFileError("cannot read " + file.string() + ": " + ec.message());
    // Comparing sizes costs almost nothing and spares hashing a large file that cannot match. A
    // size of 0 in the table means unknown, and then the hash alone decides.
    if (model.size_bytes > 0 && size != model.size_bytes) return false;
    try {
        return sha256_file(file) == model.sha256;
    } catch (const std::exception& e) {
        throw ModelFileError(e.what());
    }
}

}  // namespace

// A file that differs gives false, while one that cannot be read gives an Error, so callers can
// tell the two apart.
Result<bool> matches_official_file(const std::filesystem::path& file, const ModelInfo& model) {
    return as_result(ErrorCode::model, [&] { return file_is_official(file, model); });
}

// Removes the finished file and any part of it, and returns the bytes freed. An alias shares its
// target's file, so deleting "large" also deletes large-v3. If the second removal fails, the first
// has already happened.
Result<uint64_t> delete_model_file(const ModelInfo& model, const std::filesystem::path& cache_dir) {
    uint64_t freed = 0;
    for (const auto& path :
         {cache_dir / std::string(model.file_name), partial_download_path(cache_dir, model.file_name)}) {
        // Read before the removal, since afterwards there is nothing left to measure.
        const uint64_t size = file_size_or_zero(path);
        std::error_code ec;
        // remove() also returns false for a file that was not there, but without setting ec, so a
        // missing file is no error.
        if (!std::filesystem::remove(path, ec) && ec) {
            return Error{ErrorCode::internal, "Cannot delete the model " + in_quotes(model.name) + " (" +
                                                  path.string() + "): " + ec.message()};
        }
        freed += size;
    }
    return freed;
}

// With no slash allowed and no dot in front, a name stays a single visible entry in the folder:
// "my-model.v2" passes, while "../x" and ".hidden" do not.
bool own_model_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

namespace {

// Compares file names and not model names, so "large-v3.pt" is official while "large.pt" is not,
// as the alias has no file of that name.
bool official_file_name(std::string_view file_name) {
    return std::any_of(official_models().begin(), official_models().end(),
                       [&](const ModelInfo& model) { return model.file_name == file_name; });
}

}  // namespace

// Lists the models a user has placed in the folder, leaving out the official files. A missing or
// unreadable folder gives an empty list.
std::vector<OwnModel> own_models(const std::filesystem::path& cache_dir) {
    std::vector<OwnModel> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& file = it->path();
        const std::string stem = file.stem().string();
        if (file.extension() != ".pt" || official_file_name(file.filename().string()) || !own_model_name(stem))
            continue;
        // Kept apart from ec, which controls the loop, so one entry that cannot be examined does
        // not end the listing.
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        try {
            // Each candidate is opened, because the extension proves nothing and the vocabulary
            // size has to come from the dims.
            const Checkpoint checkpoint = Checkpoint::open(file);
            found.push_back({stem, file, std::filesystem::file_size(file, kind),
                             checkpoint.dims().n_vocab >= 51865});  // as Model::multilingual()
        } catch (const std::exception&) {
            // Not a model we can run: nothing to offer.
        }
    }
    // Directories are read in no particular order, so sorting keeps the list the same from call to
    // call.
    std::sort(found.begin(), found.end(), [](const OwnModel& a, const OwnModel& b) { return a.name < b.name; });
    return found;
}

namespace {

// Runs its checks before it writes anything, the name first and the costly hash last, so a
// rejected file leaves the folder untouched.
std::filesystem::path import_or_throw(const std::filesystem::path& source, const std::filesystem::path& cache_dir) {
    const std::string name = source.filename().string();
    const std::string failed = "Cannot add " + name + ": ";
    if (source.extension() != ".pt") throw ModelFileError(failed + "a Whisper model is a .pt file");
    // Only a name the model menus can offer is worth placing in the folder.
    if (!official_file_name(name) && !own_model_name(source.stem().string())) {
        throw ModelFileError(failed +
                             "rename it first: a model's name may hold only letters, digits, '.', '_' and '-'");
    }
    try {
        const Checkpoint checkpoint = Checkpoint::open(source);
        const ModelDims& d = checkpoint.dims();
        // The tensors every Whisper model has, at the shapes its dims give.
        (void)checkpoint.tensor_with_shape("encoder.conv1.weight", {d.n_audio_state, d.n_mels, 3});
        (void)checkpoint.tensor_with_shape("decoder.token_embedding.weight", {d.n_vocab, d.n_text_state});
        (void)checkpoint.tensor_with_shape("decoder.ln.weight", {d.n_text_state});
    } catch (const std::exception& e) {
        throw ModelFileError(failed + "it is not a readable Whisper model (" + e.what() + ")");
    }
    // A file that carries an official name must be that very file, since the name is how the rest
    // of the code recognises it. Other names skip the hash. Aliases repeat their target's file
    // name and hash, so the first match is enough.
    for (const ModelInfo& model : official_models()) {
        if (model.file_name != name) continue;
        if (!file_is_official(source, model)) {
            throw ModelFileError(failed + "it is not the official " + std::string(model.name) +
                                 " model (its size or SHA-256 differs)");
        }
        break;
    }
    std::error_code ec;
    // An error here needs no test of its own: copying into a folder that does not exist fails as
    // well and sets ec again.
    std::filesystem::create_directories(cache_dir, ec);
    const std::filesystem::path destination = cache_dir / name;
    // The copy goes to a second name first, so an interrupted one does not appear under the final
    // name. Its extension is .import, so own_models() passes over it.
    const std::filesystem::path temporary = cache_dir / (name + ".import");
    std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(temporary, destination, ec);
    if (ec) {
        // A separate code, so that the clean-up does not overwrite the reason reported below.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw ModelFileError(failed + "cannot copy it into " + cache_dir.string() + ": " + ec.message());
    }
    return destination;
}

}  // namespace

Result<std::filesystem::path> import_model_file(const std::filesystem::path& source,
                                                const std::filesystem::path& cache_dir) {
    return as_result(ErrorCode::model, [&] { return import_or_throw(source, cache_dir); });
}

// The label is only for messages, whereas the file name decides the place on disk: "turbo" is
// reported under that name but stored as large-v3-turbo.pt.
Result<std::filesystem::path> ensure_model_file(const ModelInfo& model, const std::filesystem::path& cache_dir,
                                                const DownloadOptions& options) {
    Job job;
    job.label = options.label.empty() ? std::string(model.name) : options.label;
    job.file_name = std::string(model.file_name);
    job.sha256 = model.sha256;
    job.known_size = model.size_bytes;
    job.folder = cache_dir;
    return as_result(ErrorCode::download, [&] { return ensure_file(std::move(job), model.url, options); });
}

// known_size stays 0 here, so the total comes from the server's announced length. A part that is
// already whole is not recognised by size: the request for the bytes after it is answered with
// 416, and the hash check then accepts the part.
Result<std::filesystem::path> ensure_vocabulary(bool multilingual, const std::filesystem::path& cache_dir,
                                                const DownloadOptions& options) {
    const VocabularyInfo& info = vocabulary_info(multilingual);
    Job job;
    job.label = options.label.empty() ? std::string(info.file_name) : options.label;
    job.file_name = std::string(info.file_name);
    job.sha256 = info.sha256;
    job.folder = cache_dir;
    return as_result(ErrorCode::download, [&] { return ensure_file(std::move(job), info.url, options); });
}

}  // namespace lumaro::whisper
