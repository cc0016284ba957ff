#include "model_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "sha256.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::whisper {

const std::vector<ModelInfo>& official_models() {
    // The reference's download table: the SHA-256 of each whole file is also the second-to-last part
    // of its address. "large" is large-v3 and "turbo" large-v3-turbo, sharing their files. The
    // alignment heads are the official checkpoints' (those not listed yet use the default heads).
    static const std::vector<ModelInfo> models = {
        {"tiny.en", "tiny.en.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "d3dd57d32accea0b295c96e26691aa14d8822fac7d9d27d5dc00b4ca2826dd03/tiny.en.pt",
         "d3dd57d32accea0b295c96e26691aa14d8822fac7d9d27d5dc00b4ca2826dd03", true, "1:0 2:0 2:5 3:0 3:1 3:2 3:3 3:4"},
        {"tiny", "tiny.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "65147644a518d12f04e32d6f3b26facc3f8dd46e5390956a9424a650c0ce22b9/tiny.pt",
         "65147644a518d12f04e32d6f3b26facc3f8dd46e5390956a9424a650c0ce22b9", false, "2:2 3:0 3:2 3:3 3:4 3:5"},
        {"base.en", "base.en.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "25a8566e1d0c1e2231d1c762132cd20e0f96a85d16145c3a00adf5d1ac670ead/base.en.pt",
         "25a8566e1d0c1e2231d1c762132cd20e0f96a85d16145c3a00adf5d1ac670ead", true, "3:3 4:7 5:1 5:5 5:7"},
        {"base", "base.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "ed3a0b6b1c0edf879ad9b11b1af5a0e6ab5db9205f891f668f8b0e6c6326e34e/base.pt",
         "ed3a0b6b1c0edf879ad9b11b1af5a0e6ab5db9205f891f668f8b0e6c6326e34e", false, "3:1 4:2 4:3 4:7 5:1 5:2 5:4 5:6"},
        {"small.en", "small.en.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "f953ad0fd29cacd07d5a9eda5624af0f6bcf2258be67c92b79389873d91e0872/small.en.pt",
         "f953ad0fd29cacd07d5a9eda5624af0f6bcf2258be67c92b79389873d91e0872", true,
         "6:6 7:0 7:3 7:8 8:2 8:5 8:7 9:0 9:4 9:8 9:10 10:0 10:1 10:2 10:3 10:6 10:11 11:2 11:4"},
        {"small", "small.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "9ecf779972d90ba49c06d968637d720dd632c55bbf19d441fb42bf17a411e794/small.pt",
         "9ecf779972d90ba49c06d968637d720dd632c55bbf19d441fb42bf17a411e794", false,
         "5:3 5:9 8:0 8:4 8:7 8:8 9:0 9:7 9:9 10:5"},
        {"medium.en", "medium.en.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "d7440d1dc186f76616474e0ff0b3b6b879abc9d1a4926b7adfa41db2d497ab4f/medium.en.pt",
         "d7440d1dc186f76616474e0ff0b3b6b879abc9d1a4926b7adfa41db2d497ab4f", true},
        {"medium", "medium.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "345ae4da62f9b3d59415adc60127b97c714f32e89e936602e85993674d08dcb1/medium.pt",
         "345ae4da62f9b3d59415adc60127b97c714f32e89e936602e85993674d08dcb1", false, "13:15 15:4 15:15 16:1 20:0 23:4"},
        {"large-v1", "large-v1.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "e4b87e7e0bf463eb8e6956e646f1e277e901512310def2c24bf0e11bd3c28e9a/large-v1.pt",
         "e4b87e7e0bf463eb8e6956e646f1e277e901512310def2c24bf0e11bd3c28e9a", false},
        {"large-v2", "large-v2.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "81f7c96c852ee8fc832187b0132e569d6c3065a3252ed18e56effd0b6a73e524/large-v2.pt",
         "81f7c96c852ee8fc832187b0132e569d6c3065a3252ed18e56effd0b6a73e524", false},
        {"large-v3", "large-v3.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "e5b1a55b89c1367dacf97e3e19bfd829a01529dbfdeefa8caeb59b3f1b81dadb/large-v3.pt",
         "e5b1a55b89c1367dacf97e3e19bfd829a01529dbfdeefa8caeb59b3f1b81dadb", false},
        {"large", "large-v3.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "e5b1a55b89c1367dacf97e3e19bfd829a01529dbfdeefa8caeb59b3f1b81dadb/large-v3.pt",
         "e5b1a55b89c1367dacf97e3e19bfd829a01529dbfdeefa8caeb59b3f1b81dadb", false},
        {"large-v3-turbo", "large-v3-turbo.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "aff26ae408abcba5fbf8813c21e62b0941638c5f6eebfb145be0c9839262a19a/large-v3-turbo.pt",
         "aff26ae408abcba5fbf8813c21e62b0941638c5f6eebfb145be0c9839262a19a", false},
        {"turbo", "large-v3-turbo.pt",
         "https://openaipublic.azureedge.net/main/whisper/models/"
         "aff26ae408abcba5fbf8813c21e62b0941638c5f6eebfb145be0c9839262a19a/large-v3-turbo.pt",
         "aff26ae408abcba5fbf8813c21e62b0941638c5f6eebfb145be0c9839262a19a", false},
    };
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

const ModelInfo* find_model(std::string_view name) {
    const auto& models = official_models();
    const auto it = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.name == name; });
    return it == models.end() ? nullptr : &*it;
}

namespace {

// A download in progress: a file under a temporary name in the destination folder (so the final
// rename stays on one file system), removed unless committed.
class PartialFile {
public:
    explicit PartialFile(const std::filesystem::path& destination) {
        std::string pattern = destination.string() + ".part-XXXXXX";
        base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd.valid()) {
            throw ModelFileError("cannot write in the model folder " + destination.parent_path().string() + ": " +
                                 std::strerror(errno));
        }
        fd_ = std::move(fd);
        path_ = pattern;
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    bool write(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    // Flushes and moves the file into place; after this the destructor leaves it alone.
    void commit(const std::filesystem::path& destination) {
        if (::fsync(fd_.get()) != 0)
            throw ModelFileError("cannot write " + destination.string() + ": " + std::strerror(errno));
        fd_.reset();
        std::error_code ec;
        std::filesystem::rename(path_, destination, ec);
        if (ec)
            throw ModelFileError("cannot move the download into place at " + destination.string() + ": " +
                                 ec.message());
        path_.clear();
    }

private:
    base::UniqueFd fd_;
    std::filesystem::path path_;
};

struct Transfer {
    PartialFile* file = nullptr;
    Sha256* hash = nullptr;
    bool write_failed = false;
    int write_errno = 0;
    const std::function<void(int)>* progress = nullptr;
    int last_percent = -1;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!transfer->file->write(data, bytes)) {
        transfer->write_failed = true;
        transfer->write_errno = errno;
        return 0;  // makes curl stop with a write error
    }
    transfer->hash->update(data, bytes);
    return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (total <= 0 || !*transfer->progress) return 0;
    const int percent = static_cast<int>(std::min<curl_off_t>(100, now * 100 / total));
    if (percent > transfer->last_percent) {
        transfer->last_percent = percent;
        (*transfer->progress)(percent);
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void download(const std::string& url, const std::filesystem::path& destination, std::string_view expected_sha256,
              const DownloadOptions& options) {
    const std::string name = destination.filename().string();
    PartialFile file(destination);
    Sha256 hash;
    Transfer transfer{&file, &hash, false, 0, &options.progress, -1};

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw ModelFileError("cannot download " + name + ": the download library failed to start");
    char error_text[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled connection fails instead of hanging the daemon: under 1 byte/s for a minute.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode result = curl_easy_perform(c);
    if (transfer.write_failed) {
        throw ModelFileError("cannot write " + name + " into " + destination.parent_path().string() + ": " +
                             std::strerror(transfer.write_errno));
    }
    if (result != CURLE_OK) {
        std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        if (result == CURLE_PARTIAL_FILE) reason = "the transfer ended early (" + reason + ")";
        throw ModelFileError("cannot download " + name + " from " + url + ": " + reason);
    }
    const std::string actual = hash.hex_digest();
    if (actual != expected_sha256) {
        throw ModelFileError("the download of " + name + " from " + url +
                             " does not match its SHA-256 checksum (expected " + std::string(expected_sha256) +
                             ", got " + actual + "); it was deleted");
    }
    file.commit(destination);
}

// A daemon killed during a download (the app does that with SIGKILL) leaves its partial file
// behind; a gigabyte-sized one would stay forever. A live download writes continuously and a stalled
// one aborts after a minute, so a part untouched for ten minutes is abandoned.
void remove_abandoned_parts(const std::filesystem::path& cache_dir, std::string_view file_name) {
    const std::string prefix = std::string(file_name) + ".part-";
    const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !entry.is_regular_file(ec)) continue;
        const auto modified = entry.last_write_time(ec);
        if (!ec && modified < cutoff) std::filesystem::remove(entry.path(), ec);
    }
}

std::filesystem::path ensure_file(std::string_view file_name, std::string_view official_url, std::string_view sha256,
                                  const std::filesystem::path& cache_dir, const DownloadOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) throw ModelFileError("cannot create the model folder " + cache_dir.string() + ": " + ec.message());
    const std::filesystem::path destination = cache_dir / std::string(file_name);
    if (std::filesystem::is_regular_file(destination, ec)) {
        try {
            if (sha256_file(destination) == sha256) return destination;
        } catch (const std::exception&) {
            // Unreadable: fetch it again below; the rename replaces it.
        }
    }
    remove_abandoned_parts(cache_dir, file_name);
    std::string url(official_url);
    if (!options.base_url.empty()) {
        url = options.base_url;
        if (url.back() != '/') url += '/';
        url += file_name;
    }
    download(url, destination, sha256, options);
    return destination;
}

}  // namespace

std::filesystem::path ensure_model_file(const ModelInfo& model, const std::filesystem::path& cache_dir,
                                        const DownloadOptions& options) {
    return ensure_file(model.file_name, model.url, model.sha256, cache_dir, options);
}

std::filesystem::path ensure_vocabulary(bool multilingual, const std::filesystem::path& cache_dir,
                                        const DownloadOptions& options) {
    const VocabularyInfo& info = vocabulary_info(multilingual);
    return ensure_file(info.file_name, info.url, info.sha256, cache_dir, options);
}

}  // namespace lumaro::whisper
