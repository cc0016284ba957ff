#pragma once
// SHA-256 (OpenSSL's libcrypto underneath), hex output in lowercase.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lumaro::whisper {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();
    void update(const void* data, size_t size);
    std::string hex_digest();  // ends the computation

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);
// Throws std::runtime_error when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace lumaro::whisper
