#pragma once
// Reads NumPy .npy files (format 1.0/2.0, little-endian, C order) for comparing against reference
// arrays. float32/float64 load into `values`, int32/int64 into `integers`. Throws std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::whisper::test {

struct NpyArray {
    std::vector<int64_t> shape;
    std::string dtype;  // "<f4", "<f8", "<i4", "<i8"
    std::vector<float> values;
    std::vector<int64_t> integers;
    size_t numel() const {
        size_t n = 1;
        for (const int64_t d : shape) n *= static_cast<size_t>(d);
        return n;
    }
};

namespace npy_detail {

inline std::string field(const std::string& header, const std::string& key) {
    const auto at = header.find("'" + key + "'");
    if (at == std::string::npos) throw std::runtime_error("npy header lacks '" + key + "': " + header);
    auto start = header.find(':', at);
    if (start == std::string::npos) throw std::runtime_error("npy header is malformed: " + header);
    ++start;
    while (start < header.size() && header[start] == ' ') ++start;
    if (start >= header.size()) throw std::runtime_error("npy header is malformed: " + header);
    const char open = header[start];
    const char close = open == '\'' ? '\'' : open == '(' ? ')' : ',';
    const auto end = header.find(close, start + 1);
    if (end == std::string::npos) throw std::runtime_error("npy header is malformed: " + header);
    return open == '\'' || open == '(' ? header.substr(start + 1, end - start - 1) : header.substr(start, end - start);
}

}  // namespace npy_detail

inline NpyArray parse_npy(const std::byte* bytes, size_t size, const std::string& label) {
    auto fail = [&](const std::string& what) { return std::runtime_error(label + ": " + what); };
    if (size < 10 || std::memcmp(bytes, "\x93NUMPY", 6) != 0) throw fail("not an .npy file");
    const auto major = static_cast<uint8_t>(bytes[6]);
    size_t header_length;
    size_t header_start;
    if (major == 1) {
        header_length = static_cast<uint8_t>(bytes[8]) | (static_cast<size_t>(static_cast<uint8_t>(bytes[9])) << 8);
        header_start = 10;
    } else if (major == 2 && size >= 12) {
        header_length = 0;
        for (int i = 0; i < 4; ++i) header_length |= static_cast<size_t>(static_cast<uint8_t>(bytes[8 + i])) << (8 * i);
        header_start = 12;
    } else {
        throw fail("unsupported .npy version " + std::to_string(major));
    }
    if (header_start + header_length > size) throw fail("truncated header");
    const std::string header(reinterpret_cast<const char*>(bytes + header_start), header_length);

    NpyArray array;
    array.dtype = npy_detail::field(header, "descr");
    if (npy_detail::field(header, "fortran_order") != "False") throw fail("Fortran order is not supported");
    const std::string shape = npy_detail::field(header, "shape");
    size_t at = 0;
    while (at < shape.size()) {
        while (at < shape.size() && (shape[at] == ' ' || shape[at] == ',')) ++at;
        if (at >= shape.size()) break;
        size_t used = 0;
        array.shape.push_back(std::stoll(shape.substr(at), &used));
        at += used;
    }

    const std::byte* data = bytes + header_start + header_length;
    const size_t data_size = size - header_start - header_length;
    const size_t n = array.numel();
    auto need = [&](size_t element) {
        if (data_size < n * element) throw fail("truncated data: " + std::to_string(n) + " elements expected");
    };
    if (array.dtype == "<f4") {
        need(4);
        array.values.resize(n);
        std::memcpy(array.values.data(), data, n * 4);
    } else if (array.dtype == "<f8") {
        need(8);
        std::vector<double> wide(n);
        std::memcpy(wide.data(), data, n * 8);
        array.values.assign(wide.begin(), wide.end());
    } else if (array.dtype == "<i4") {
        need(4);
        std::vector<int32_t> narrow(n);
        std::memcpy(narrow.data(), data, n * 4);
        array.integers.assign(narrow.begin(), narrow.end());
    } else if (array.dtype == "<i8") {
        need(8);
        array.integers.resize(n);
        std::memcpy(array.integers.data(), data, n * 8);
    } else {
        throw fail("unsupported dtype " + array.dtype);
    }
    return array;
}

inline NpyArray load_npy(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_npy(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), path.string());
}

}  // namespace lumaro::whisper::test
