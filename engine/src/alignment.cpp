#include "alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "decoding.h"
#include "kernels.h"
#include "mel.h"

namespace lumaro::whisper {

namespace {

constexpr double kTokensPerSecond = 50.0;  // audio positions per second after the encoder's stride 2

// Code points of valid UTF-8 (the tokenizer's output always is).
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

// numpy's median of a non-empty list.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool starts_with_space(const std::string& s) { return !s.empty() && s.front() == ' '; }

}  // namespace

std::vector<std::pair<int32_t, int32_t>> default_alignment_heads(const ModelDims& d) {
    std::vector<std::pair<int32_t, int32_t>> heads;
    for (int32_t l = d.n_text_layer / 2; l < d.n_text_layer; ++l)
        for (int32_t h = 0; h < d.n_text_head; ++h) heads.emplace_back(l, h);
    return heads;
}

std::vector<std::pair<int32_t, int32_t>> parse_alignment_heads(std::string_view text, const ModelDims& d) {
    std::vector<std::pair<int32_t, int32_t>> heads;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string item(text.substr(at, end - at));
        int layer = -1, head = -1, used = 0;
        if (std::sscanf(item.c_str(), "%d:%d%n", &layer, &head, &used) != 2 || used != static_cast<int>(item.size()) ||
            layer < 0 || layer >= d.n_text_layer || head < 0 || head >= d.n_text_head)
            throw std::invalid_argument("alignment head \"" + item + "\" does not fit " +
                                        std::to_string(d.n_text_layer) + " layers of " + std::to_string(d.n_text_head) +
                                        " heads");
        heads.emplace_back(layer, head);
        at = end;
    }
    return heads;
}

std::pair<std::vector<int32_t>, std::vector<int32_t>> dtw(std::span<const double> x, int64_t N, int64_t M) {
    // The reference keeps the cost table in float32 while the matrix is float64.
    const int64_t W = M + 1;
    std::vector<float> cost(static_cast<size_t>((N + 1) * W), std::numeric_limits<float>::infinity());
    std::vector<int8_t> trace(static_cast<size_t>((N + 1) * W), -1);
    cost[0] = 0.0f;
    for (int64_t j = 1; j <= M; ++j) {
        for (int64_t i = 1; i <= N; ++i) {
            const float c0 = cost[static_cast<size_t>((i - 1) * W + j - 1)];
            const float c1 = cost[static_cast<size_t>((i - 1) * W + j)];
            const float c2 = cost[static_cast<size_t>(i * W + j - 1)];
            float c;
            int8_t t;
            if (c0 < c1 && c0 < c2) {
                c = c0, t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1, t = 1;
            } else {
                c = c2, t = 2;
            }
            cost[static_cast<size_t>(i * W + j)] =
                static_cast<float>(x[static_cast<size_t>((i - 1) * M + j - 1)] + static_cast<double>(c));
            trace[static_cast<size_t>(i * W + j)] = t;
        }
    }
    for (int64_t j = 0; j <= M; ++j) trace[static_cast<size_t>(j)] = 2;
    for (int64_t i = 0; i <= N; ++i) trace[static_cast<size_t>(i * W)] = 1;
    std::vector<int32_t> rows, cols;
    int64_t i = N, j = M;
    while (i > 0 || j > 0) {
        rows.push_back(static_cast<int32_t>(i - 1));
        cols.push_back(static_cast<int32_t>(j - 1));
        const int8_t t = trace[static_cast<size_t>(i * W + j)];
        if (t == 0) {
            --i, --j;
        } else if (t == 1) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(rows.begin(), rows.end());
    std::reverse(cols.begin(), cols.end());
    return {rows, cols};
}

void median_filter(std::vector<float>& x, int64_t rows, int64_t cols, int width) {
    const int64_t pad = width / 2;
    if (cols <= pad) return;
    std::vector<float> padded(static_cast<size_t>(cols + 2 * pad)), window(static_cast<size_t>(width));
    for (int64_t r = 0; r < rows; ++r) {
        float* row = x.data() + r * cols;
        // reflect: ... x[2] x[1] | x[0] ... x[n-1] | x[n-2] x[n-3] ...
        for (int64_t k = 0; k < cols + 2 * pad; ++k) {
            int64_t src = k - pad;
            if (src < 0) src = -src;
            if (src >= cols) src = 2 * (cols - 1) - src;
            padded[static_cast<size_t>(k)] = row[src];
        }
        for (int64_t c = 0; c < cols; ++c) {
            std::copy_n(padded.begin() + c, width, window.begin());
            std::nth_element(window.begin(), window.begin() + pad, window.end());
            row[c] = window[static_cast<size_t>(pad)];
        }
    }
}

std::pair<std::vector<std::string>, std::vector<std::vector<int32_t>>> split_to_word_tokens(
    const Tokenizer& tk, std::span<const int32_t> tokens, std::string_view language) {
    // Split where the decoded text is whole unicode: a replacement character in a partial decode
    // that is not also in the whole text means a character is still incomplete.
    const std::u32string full = code_points(tk.decode_with_timestamps(tokens));
    constexpr char32_t kReplacement = 0xFFFD;
    std::vector<std::string> subwords;
    std::vector<std::vector<int32_t>> subword_tokens;
    std::vector<int32_t> current;
    size_t offset = 0;
    for (int32_t t : tokens) {
        current.push_back(t);
        const std::string decoded = tk.decode_with_timestamps(current);
        const std::u32string cps = code_points(decoded);
        const size_t at = cps.find(kReplacement);
        if (at == std::u32string::npos || (offset + at < full.size() && full[offset + at] == kReplacement)) {
            subwords.push_back(decoded);
            subword_tokens.push_back(current);
            current.clear();
            offset += cps.size();
        }
    }
    static const std::vector<std::string_view> kNoSpaces = {"zh", "ja", "th", "lo", "my", "yue"};
    if (std::find(kNoSpaces.begin(), kNoSpaces.end(), language) != kNoSpaces.end()) return {subwords, subword_tokens};

    static constexpr std::string_view kPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    std::vector<std::string> words;
    std::vector<std::vector<int32_t>> word_tokens;
    for (size_t i = 0; i < subwords.size(); ++i) {
        const bool special = subword_tokens[i].front() >= tk.eot();
        const bool with_space = starts_with_space(subwords[i]);
        const bool punctuation = contains(kPunctuation, strip(subwords[i]));
        if (special || with_space || punctuation || words.empty()) {
            words.push_back(subwords[i]);
            word_tokens.push_back(subword_tokens[i]);
        } else {
            words.back() += subwords[i];
            word_tokens.back().insert(word_tokens.back().end(), subword_tokens[i].begin(), subword_tokens[i].end());
        }
    }
    return {words, word_tokens};
}

void merge_punctuations(std::vector<WordTiming>& a, std::string_view prepended, std::string_view appended) {
    if (a.size() >= 2) {
        int64_t i = static_cast<int64_t>(a.size()) - 2, j = static_cast<int64_t>(a.size()) - 1;
        while (i >= 0) {
            WordTiming& previous = a[static_cast<size_t>(i)];
            WordTiming& following = a[static_cast<size_t>(j)];
            if (starts_with_space(previous.word) && contains(prepended, strip(previous.word))) {
                following.word = previous.word + following.word;
                following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
                previous.word.clear();
                previous.tokens.clear();
            } else {
                j = i;
            }
            --i;
        }
    }
    size_t i = 0, j = 1;
    while (j < a.size()) {
        WordTiming& previous = a[i];
        WordTiming& following = a[j];
        if ((previous.word.empty() || previous.word.back() != ' ') && contains(appended, following.word)) {
            previous.word += following.word;
            previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
            following.word.clear();
            following.tokens.clear();
        } else {
            i = j;
        }
        ++j;
    }
}

double round2(double x) {
    // Python rounds the exact binary value to 2 decimals and reads the result back; glibc's printf
    // is exact too.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::strtod(buf, nullptr);
}

std::vector<WordTiming> find_alignment(const Model& model, const Tokenizer& tk, DecoderState& state,
                                       std::span<const int32_t> text_tokens, const AlignmentInput& in,
                                       ThreadPool& pool) {
    if (text_tokens.empty() || in.heads.empty()) return {};
    const ModelDims& d = model.dims();
    std::vector<int32_t> tokens = in.sot_sequence;
    const int64_t L = static_cast<int64_t>(tokens.size()), T = static_cast<int64_t>(text_tokens.size());
    tokens.push_back(tk.no_timestamps());
    tokens.insert(tokens.end(), text_tokens.begin(), text_tokens.end());
    tokens.push_back(tk.eot());
    const int64_t n = static_cast<int64_t>(tokens.size());

    // One pass without cache; the text tokens' probabilities among text tokens only.
    std::vector<int32_t> rows(static_cast<size_t>(T));
    for (int64_t k = 0; k < T; ++k) rows[static_cast<size_t>(k)] = static_cast<int32_t>(L + k);
    std::vector<float> logits;
    state.reset();
    state.capture_heads = in.heads;
    try {
        decoder_forward(model, state, tokens, rows, logits, pool);
    } catch (...) {
        state.capture_heads.clear();
        throw;
    }
    state.capture_heads.clear();
    state.reset();
    const int64_t eot = tk.eot();
    std::vector<double> token_probs(static_cast<size_t>(T));
    for (int64_t k = 0; k < T; ++k) {
        float* row = logits.data() + k * d.n_vocab;
        kernels::softmax(row, eot);
        token_probs[static_cast<size_t>(k)] = row[text_tokens[static_cast<size_t>(k)]];
    }

    // Per head: softmax over the window's audio positions, standardised over the tokens, median
    // filtered along the audio; then the mean over the heads.
    const int64_t cols = std::max<int64_t>(1, in.num_frames / 2);
    const int64_t n_audio = d.n_audio_ctx;
    std::vector<float> matrix(static_cast<size_t>(n * cols), 0.0f), w(static_cast<size_t>(n * cols));
    for (const std::vector<float>& qk : state.captured_qk) {
        for (int64_t r = 0; r < n; ++r) {
            std::copy_n(qk.data() + r * n_audio, cols, w.data() + r * cols);
            kernels::softmax(w.data() + r * cols, cols);
        }
        for (int64_t c = 0; c < cols; ++c) {
            double mean = 0.0, var = 0.0;
            for (int64_t r = 0; r < n; ++r) mean += w[static_cast<size_t>(r * cols + c)];
            mean /= static_cast<double>(n);
            for (int64_t r = 0; r < n; ++r) {
                const double dv = w[static_cast<size_t>(r * cols + c)] - mean;
                var += dv * dv;
            }
            const float m = static_cast<float>(mean), s = static_cast<float>(std::sqrt(var / static_cast<double>(n)));
            for (int64_t r = 0; r < n; ++r)
                w[static_cast<size_t>(r * cols + c)] = (w[static_cast<size_t>(r * cols + c)] - m) / s;
        }
        median_filter(w, n, cols, 7);
        for (size_t i = 0; i < w.size(); ++i) matrix[i] += w[i];
    }
    const float n_heads = static_cast<float>(state.captured_qk.size());
    // Rows from <|notimestamps|> to the last text token: row r is the query that predicts text token r.
    const int64_t N = T + 1;
    std::vector<double> cost(static_cast<size_t>(N * cols));
    for (int64_t r = 0; r < N; ++r)
        for (int64_t c = 0; c < cols; ++c)
            cost[static_cast<size_t>(r * cols + c)] =
                -static_cast<double>(matrix[static_cast<size_t>((L + r) * cols + c)] / n_heads);
    state.captured_qk.clear();
    const auto [text_indices, time_indices] = dtw(cost, N, cols);

    std::vector<int32_t> with_eot(text_tokens.begin(), text_tokens.end());
    with_eot.push_back(tk.eot());
    auto [words, word_tokens] = split_to_word_tokens(tk, with_eot, in.language);
    if (word_tokens.size() <= 1) return {};
    std::vector<size_t> boundaries{0};
    for (size_t k = 0; k + 1 < word_tokens.size(); ++k) boundaries.push_back(boundaries.back() + word_tokens[k].size());
    std::vector<double> jump_times;
    for (size_t k = 0; k < text_indices.size(); ++k)
        if (k == 0 || text_indices[k] != text_indices[k - 1]) jump_times.push_back(time_indices[k] / kTokensPerSecond);

    std::vector<WordTiming> out;
    for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
        WordTiming wt;
        wt.word = words[k];
        wt.tokens = word_tokens[k];
        wt.start = jump_times.at(boundaries[k]);
        wt.end = jump_times.at(boundaries[k + 1]);
        double sum = 0.0;
        for (size_t t = boundaries[k]; t < boundaries[k + 1]; ++t) sum += token_probs[t];
        wt.probability = sum / static_cast<double>(boundaries[k + 1] - boundaries[k]);
        out.push_back(std::move(wt));
    }
    return out;
}

void add_word_timestamps(std::vector<Segment>& segments, const Model& model, const Tokenizer& tk, DecoderState& state,
                         const AlignmentInput& input, const std::string& prepend_punctuations,
                         const std::string& append_punctuations, double last_speech_timestamp, ThreadPool& pool) {
    if (segments.empty()) return;
    std::vector<std::vector<int32_t>> per_segment;
    std::vector<int32_t> text_tokens;
    for (const Segment& s : segments) {
        std::vector<int32_t> t;
        for (int32_t token : s.tokens)
            if (token < tk.eot()) t.push_back(token);
        text_tokens.insert(text_tokens.end(), t.begin(), t.end());
        per_segment.push_back(std::move(t));
    }
    std::vector<WordTiming> alignment = find_alignment(model, tk, state, text_tokens, input, pool);
    std::vector<double> durations;
    for (const WordTiming& w : alignment)
        if (w.end - w.start != 0.0) durations.push_back(w.end - w.start);
    const double median_duration = std::min(0.7, durations.empty() ? 0.0 : median(durations));
    const double max_duration = median_duration * 2;

    // Words at sentence boundaries are kept within twice the median word duration.
    if (!durations.empty()) {
        static constexpr std::string_view kSentenceEnd = ".。!！?？";
        for (size_t i = 1; i < alignment.size(); ++i) {
            if (alignment[i].end - alignment[i].start > max_duration) {
                if (contains(kSentenceEnd, alignment[i].word)) {
                    alignment[i].end = alignment[i].start + max_duration;
                } else if (contains(kSentenceEnd, alignment[i - 1].word)) {
                    alignment[i].start = alignment[i].end - max_duration;
                }
            }
        }
    }
    merge_punctuations(alignment, prepend_punctuations, append_punctuations);

    const double time_offset = static_cast<double>(segments.front().seek * kHopLength) / kSampleRate;
    size_t word_index = 0;
    for (size_t si = 0; si < segments.size(); ++si) {
        Segment& segment = segments[si];
        size_t saved_tokens = 0;
        std::vector<Word> words;
        while (word_index < alignment.size() && saved_tokens < per_segment[si].size()) {
            const WordTiming& timing = alignment[word_index];
            if (!timing.word.empty())
                words.push_back(Word{timing.word, round2(time_offset + timing.start), round2(time_offset + timing.end),
                                     timing.probability});
            saved_tokens += timing.tokens.size();
            ++word_index;
        }
        if (!words.empty()) {
            // The first and second word after a pause are kept within twice the median word duration.
            if (words[0].end - last_speech_timestamp > median_duration * 4 &&
                (words[0].end - words[0].start > max_duration ||
                 (words.size() > 1 && words[1].end - words[0].start > max_duration * 2))) {
                if (words.size() > 1 && words[1].end - words[1].start > max_duration) {
                    const double boundary = std::max(words[1].end / 2, words[1].end - max_duration);
                    words[0].end = words[1].start = boundary;
                }
                words[0].start = std::max(0.0, words[0].end - max_duration);
            }
            // A too-long first or last word yields to the segment's own timestamps.
            if (segment.start < words[0].end && segment.start - 0.5 > words[0].start) {
                words[0].start = std::max(0.0, std::min(words[0].end - median_duration, segment.start));
            } else {
                segment.start = words[0].start;
            }
            if (segment.end > words.back().start && segment.end + 0.5 < words.back().end) {
                words.back().end = std::max(words.back().start + median_duration, segment.end);
            } else {
                segment.end = words.back().end;
            }
            last_speech_timestamp = segment.end;
        }
        segment.words = std::move(words);
    }
}

}  // namespace lumaro::whisper
