#pragma once
// A multipart/form-data request body read as it arrives: the form's text fields are kept (small),
// and the one file part is written straight to a private temporary file, so an upload of any size
// never sits whole in memory.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/base/result.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::whisper::serve {

// Why a request is refused: the HTTP status it is answered with and a message for the person.
struct HttpError {
    int status = 400;
    std::string message;
    std::string param;  // the form field at fault, when there is one
};

// A file only this process can read, removed when the object goes.
class TempFile {
public:
    // In dir, which should be private to this process (mode 0700).
    static base::Result<TempFile> create(const std::filesystem::path& dir);
    TempFile() = default;  // none
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    const base::UniqueFd& fd() const { return fd_; }

private:
    TempFile(std::filesystem::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    base::UniqueFd fd_;
};

class MultipartUpload {
public:
    // content_type is the request's Content-Type header; the part named file_field goes to file.
    static base::Result<MultipartUpload, HttpError> start(std::string_view content_type, std::string file_field,
                                                          TempFile file);

    // The next bytes of the body, however it was cut. Once it has failed, it stays failed.
    base::Result<void, HttpError> feed(std::string_view bytes);
    // The body has ended: fails unless its closing boundary came.
    base::Result<void, HttpError> finish();

    // Every text field by name, in the order of its values ("timestamp_granularities[]" repeats).
    const std::map<std::string, std::vector<std::string>>& fields() const { return fields_; }
    bool has_file() const { return has_file_; }
    const std::string& file_name() const { return file_name_; }
    uint64_t file_bytes() const { return file_bytes_; }
    const TempFile& file() const { return file_; }
    // Hands the file on (to the job that reads it); the upload keeps none.
    TempFile take_file() { return std::move(file_); }

private:
    MultipartUpload(std::string delimiter, std::string file_field, TempFile file);
    base::Result<void, HttpError> parse();
    base::Result<void, HttpError> part_headers(std::string_view headers);
    base::Result<void, HttpError> part_data(std::string_view data);

    enum class State { after_delimiter, headers, data, done };
    std::string delimiter_;  // CRLF "--" boundary
    std::string file_field_;
    TempFile file_;
    State state_ = State::data;  // before the first delimiter: the preamble, dropped
    std::string pending_;
    bool in_preamble_ = true;
    bool in_file_ = false;
    std::string field_name_;
    std::map<std::string, std::vector<std::string>> fields_;
    uint64_t field_bytes_ = 0;
    bool has_file_ = false;
    std::string file_name_;
    uint64_t file_bytes_ = 0;
    std::optional<HttpError> failed_;
};

}  // namespace lumaro::whisper::serve
