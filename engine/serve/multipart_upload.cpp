#include "multipart_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "lumaro/base/fd_io.h"
#include "lumaro/base/os_error.h"

namespace lumaro::whisper::serve {

namespace {

// A form's text fields are a few words each; past this the request is not what we serve.
constexpr uint64_t kMaxFieldBytes = 1 << 20;
constexpr size_t kMaxPartHeaderBytes = 16 << 10;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "a; b=1; c=\"x;y\"" split at the semicolons outside quotes, each piece trimmed.
std::vector<std::string_view> header_params(std::string_view value) {
    std::vector<std::string_view> out;
    bool quoted = false;
    size_t from = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '"') quoted = !quoted;
        if (i == value.size() || (value[i] == ';' && !quoted)) {
            out.push_back(trim(value.substr(from, i - from)));
            from = i + 1;
        }
    }
    return out;
}

// The value of key=value or key="value" among params; nothing when absent.
std::optional<std::string> param_value(const std::vector<std::string_view>& params, std::string_view key) {
    for (std::string_view p : params) {
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos || lower(trim(p.substr(0, eq))) != key) continue;
        std::string_view v = trim(p.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            std::string unquoted;
            for (size_t i = 1; i + 1 < v.size(); ++i) {
                if (v[i] == '\\' && i + 2 < v.size()) ++i;
                unquoted += v[i];
            }
            return unquoted;
        }
        return std::string(v);
    }
    return std::nullopt;
}

HttpError malformed(const std::string& why) {
    return {400, "The request body is not valid multipart/form-data: " + why + "."};
}

}  // namespace

base::Result<TempFile> TempFile::create(const std::filesystem::path& dir) {
    std::string pattern = (dir / "upload-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return base::Error{"Cannot create a temporary file in " + dir.string() + ": " + base::os_error_description(e),
                           e};
    }
    return TempFile(pattern, base::UniqueFd(fd));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

MultipartUpload::MultipartUpload(std::string delimiter, std::string file_field, TempFile file)
    : delimiter_(std::move(delimiter)), file_field_(std::move(file_field)), file_(std::move(file)) {
    // The first boundary may open the body; a CRLF in front lets one search find every delimiter.
    pending_ = "\r\n";
}

base::Result<MultipartUpload, HttpError> MultipartUpload::start(std::string_view content_type, std::string file_field,
                                                                TempFile file) {
    const std::vector<std::string_view> params = header_params(content_type);
    if (params.empty() || lower(params[0]) != "multipart/form-data")
        return HttpError{415, "The request's Content-Type is \"" + std::string(content_type) +
                                  "\"; send the audio as multipart/form-data with the file in the \"" + file_field +
                                  "\" field."};
    const std::optional<std::string> boundary = param_value(params, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200)
        return HttpError{400, "The request's Content-Type names no multipart boundary."};
    return MultipartUpload("\r\n--" + *boundary, std::move(file_field), std::move(file));
}

base::Result<void, HttpError> MultipartUpload::feed(std::string_view bytes) {
    if (failed_) return *failed_;
    if (state_ == State::done) return {};  // the epilogue is dropped
    pending_.append(bytes);
    base::Result<void, HttpError> parsed = parse();
    if (!parsed) failed_ = parsed.error();
    return parsed;
}

base::Result<void, HttpError> MultipartUpload::finish() {
    if (failed_) return *failed_;
    if (state_ != State::done) return malformed("it ended before its closing boundary");
    return {};
}

base::Result<void, HttpError> MultipartUpload::parse() {
    for (;;) {
        switch (state_) {
            case State::data: {
                const size_t at = pending_.find(delimiter_);
                if (at == std::string::npos) {
                    // All but what could be the start of a delimiter cut by the chunk's end.
                    const size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
                    const size_t safe = pending_.size() - keep;
                    if (auto r = part_data(std::string_view(pending_).substr(0, safe)); !r) return r;
                    pending_.erase(0, safe);
                    return {};
                }
                if (auto r = part_data(std::string_view(pending_).substr(0, at)); !r) return r;
                pending_.erase(0, at + delimiter_.size());
                in_preamble_ = false;
                in_file_ = false;
                state_ = State::after_delimiter;
                break;
            }
            case State::after_delimiter: {
                if (pending_.size() < 2) return {};
                if (pending_.compare(0, 2, "--") == 0) {
                    state_ = State::done;
                    pending_.clear();
                    return {};
                }
                // Transport padding (spaces, tabs) may follow a delimiter before its CRLF.
                const size_t eol = pending_.find("\r\n");
                if (eol == std::string::npos) {
                    if (pending_.size() > 256) return malformed("a boundary is followed by text");
                    return {};
                }
                if (!trim(std::string_view(pending_).substr(0, eol)).empty())
                    return malformed("a boundary is followed by text");
                pending_.erase(0, eol + 2);
                state_ = State::headers;
                break;
            }
            case State::headers: {
                // A part without headers starts with the blank line itself.
                const size_t end = pending_.compare(0, 2, "\r\n") == 0 ? 0 : pending_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (pending_.size() > kMaxPartHeaderBytes) return malformed("a part's headers are too long");
                    return {};
                }
                if (auto r = part_headers(std::string_view(pending_).substr(0, end)); !r) return r;
                pending_.erase(0, end == 0 ? 2 : end + 4);
                state_ = State::data;
                break;
            }
            case State::done: return {};
        }
    }
}

base::Result<void, HttpError> MultipartUpload::part_headers(std::string_view headers) {
    std::optional<std::string> name, filename;
    size_t from = 0;
    while (from < headers.size()) {
        size_t eol = headers.find("\r\n", from);
        if (eol == std::string_view::npos) eol = headers.size();
        const std::string_view line = headers.substr(from, eol - from);
        from = eol + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return malformed("a part has a header line without a colon");
        if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
        const std::vector<std::string_view> params = header_params(line.substr(colon + 1));
        name = param_value(params, "name");
        filename = param_value(params, "filename");
    }
    if (!name) return malformed("a part has no Content-Disposition name");
    field_name_ = *name;
    in_file_ = *name == file_field_;
    if (in_file_) {
        if (has_file_)
            return HttpError{400, "The request has more than one \"" + file_field_ + "\" part; send one file.",
                             file_field_};
        has_file_ = true;
        file_name_ = filename.value_or("");
    } else {
        fields_[field_name_].emplace_back();
    }
    return {};
}

base::Result<void, HttpError> MultipartUpload::part_data(std::string_view data) {
    if (in_preamble_ || data.empty()) return {};
    if (in_file_) {
        if (base::Result<void> written = base::write_all(file_.fd(), data); !written)
            return HttpError{500, "Cannot store the upload in " + file_.path().parent_path().string() + ": " +
                                      written.error().message};
        file_bytes_ += data.size();
        return {};
    }
    field_bytes_ += data.size();
    if (field_bytes_ > kMaxFieldBytes)
        return HttpError{400, "The form's text fields are over 1 MB; only the audio belongs in a file.", field_name_};
    fields_[field_name_].back().append(data);
    return {};
}

}  // namespace lumaro::whisper::serve
