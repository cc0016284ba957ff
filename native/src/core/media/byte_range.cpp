#include "media/byte_range.h"

#include <charconv>

namespace lumaro {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Digits only: from_chars alone would take a sign.
std::optional<uint64_t> number(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

RangeRequest read_range(std::optional<std::string_view> header, uint64_t size) {
    const RangeRequest whole;
    if (!header) return whole;
    std::string_view spec = trimmed(*header);
    constexpr std::string_view kUnit = "bytes=";
    if (spec.substr(0, kUnit.size()) != kUnit) return whole;
    spec = trimmed(spec.substr(kUnit.size()));
    if (spec.find(',') != std::string_view::npos) return whole;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view from = trimmed(spec.substr(0, dash));
    const std::string_view to = trimmed(spec.substr(dash + 1));

    if (from.empty()) {
        // The last N bytes.
        const std::optional<uint64_t> suffix = number(to);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {RangeAnswer::unsatisfiable, {}};
        const uint64_t length = *suffix < size ? *suffix : size;
        return {RangeAnswer::partial, {size - length, length}};
    }
    const std::optional<uint64_t> first = number(from);
    if (!first) return whole;
    std::optional<uint64_t> last;
    if (!to.empty()) {
        last = number(to);
        if (!last || *last < *first) return whole;
    }
    if (*first >= size) return {RangeAnswer::unsatisfiable, {}};
    const uint64_t end = last && *last < size - 1 ? *last : size - 1;
    return {RangeAnswer::partial, {*first, end - *first + 1}};
}

}  // namespace lumaro
