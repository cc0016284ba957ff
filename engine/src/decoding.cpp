#include "decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

#include "kernels.h"

namespace lumaro::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

int32_t argmax(std::span<const float> v) {
    // torch.argmax returns the first of equal maxima.
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

int32_t sample(std::span<const float> logits, float temperature, std::mt19937& rng) {
    float mx = kNegInf;
    for (float v : logits) mx = std::max(mx, v);
    std::vector<double> p(logits.size());
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        p[i] = logits[i] == kNegInf ? 0.0 : std::exp((static_cast<double>(logits[i]) - mx) / temperature);
        sum += p[i];
    }
    double u = std::uniform_real_distribution<double>(0.0, sum)(rng);
    for (size_t i = 0; i < p.size(); ++i) {
        if (u < p[i]) return static_cast<int32_t>(i);
        u -= p[i];
    }
    return argmax(logits);
}

// Finished (or, at the end, best unfinished) sequences of a group decode, whole contexts with
// their end-of-text, and their sums of log-probabilities.
struct GroupResult {
    std::vector<std::vector<int32_t>> sequences;
    std::vector<double> sum_logprobs;
    double no_speech_prob = 0.0;
};

// Runs a window's prompt through the decoder (reset first), sets result's no_speech_prob from the
// start-of-transcript row, and returns the logits of the last prompt position.
std::span<float> run_prompt(const Model& model, const Tokenizer& tk, DecoderState& state,
                            const std::vector<int32_t>& tokens, int32_t sot_index, std::vector<float>& logits,
                            DecodingResult& result, ThreadPool& pool) {
    const int32_t V = model.dims().n_vocab;
    const int32_t last_row = static_cast<int32_t>(tokens.size()) - 1;
    std::vector<int32_t> rows{sot_index};
    if (last_row != sot_index) rows.push_back(last_row);
    state.reset();
    decoder_forward(model, state, tokens, rows, logits, pool);
    std::vector<float> at_sot(logits.begin(), logits.begin() + V);
    kernels::softmax(at_sot.data(), V);
    result.no_speech_prob = at_sot[static_cast<size_t>(tk.no_speech())];
    return std::span<float>(logits).subspan((rows.size() - 1) * static_cast<size_t>(V), static_cast<size_t>(V));
}

// One step of a single sequence: filters the logits, picks the next token and adds its log-probability.
int32_t pick_token(std::span<float> logits, const std::vector<int32_t>& tokens, const LogitFilters& filters,
                   float temperature, std::mt19937& rng, double& sum_logprobs) {
    filters.apply(logits, tokens);
    const int32_t next = temperature == 0.0f ? argmax(logits) : sample(logits, temperature, rng);
    sum_logprobs += static_cast<double>(logits[static_cast<size_t>(next)]) -
                    kernels::log_sum_exp(logits.data(), static_cast<int64_t>(logits.size()));
    return next;
}

void finish_greedy(const Tokenizer& tk, const std::vector<int32_t>& tokens, int32_t sample_begin, double sum_logprobs,
                   DecodingResult& result) {
    auto end = std::find(tokens.begin() + sample_begin, tokens.end(), tk.eot());
    result.tokens.assign(tokens.begin() + sample_begin, end);
    result.text = strip(tk.decode(result.tokens));
    result.avg_logprob = sum_logprobs / static_cast<double>(result.tokens.size() + 1);
    result.compression_ratio = compression_ratio(result.text);
}

// Runs the prompt once and hands every sequence of the group a copy of its cache; returns the
// logits of the last prompt position, and sets no_speech_prob.
std::vector<float> start_group(const Model& model, const Tokenizer& tk, DecoderState& state,
                               const std::vector<int32_t>& tokens, int32_t sot_index, int32_t n, GroupResult& out,
                               ThreadPool& pool) {
    std::vector<float> logits;
    DecodingResult scores;
    const std::span<const float> last = run_prompt(model, tk, state, tokens, sot_index, logits, scores, pool);
    out.no_speech_prob = scores.no_speech_prob;
    std::vector<float> all(static_cast<size_t>(n) * last.size());
    for (int32_t j = 0; j < n; ++j)
        std::copy(last.begin(), last.end(), all.begin() + j * static_cast<std::ptrdiff_t>(last.size()));
    decoder_fork(state, n);
    return all;
}

// The k largest entries of row, largest first (the lower index first among equals), in one pass.
void top_tokens(std::span<const float> row, int32_t k, std::vector<int32_t>& out) {
    out.clear();
    for (int32_t v = 0; v < static_cast<int32_t>(row.size()); ++v) {
        const float x = row[static_cast<size_t>(v)];
        if (static_cast<int32_t>(out.size()) == k && !(x > row[static_cast<size_t>(out.back())])) continue;
        if (static_cast<int32_t>(out.size()) == k) out.pop_back();
        auto at = out.end();
        while (at != out.begin() && x > row[static_cast<size_t>(*(at - 1))]) --at;
        out.insert(at, v);
    }
}

// The reference's BeamSearchDecoder for one audio: each step, every beam's beam_size + 1 best
// tokens are candidates scored by the float32 running sum; the best beam_size that do not end
// the text go on, those that do are kept (best first) until round(beam_size * patience) have ended.
GroupResult beam_search(const Model& model, const Tokenizer& tk, DecoderState& state, const LogitFilters& filters,
                        const std::vector<int32_t>& prompt, int32_t sot_index, int32_t sample_len, int32_t beam_size,
                        double patience, ThreadPool& pool) {
    const int32_t V = model.dims().n_vocab, n_ctx = model.dims().n_text_ctx, eot = tk.eot();
    const size_t max_candidates = static_cast<size_t>(std::nearbyint(beam_size * patience));
    GroupResult out;
    std::vector<float> logits = start_group(model, tk, state, prompt, sot_index, beam_size, out, pool);
    std::vector<std::vector<int32_t>> seqs(static_cast<size_t>(beam_size), prompt);
    std::vector<float> sums(static_cast<size_t>(beam_size), 0.0f);
    std::vector<std::vector<int32_t>> finished;
    std::vector<float> finished_sums;
    struct Candidate {
        int32_t source, token;
        float score;
    };
    std::vector<int32_t> order, next_tokens(static_cast<size_t>(beam_size));
    for (int32_t step = 0; step < sample_len; ++step) {
        if (step > 0) {
            for (int32_t j = 0; j < beam_size; ++j)
                next_tokens[static_cast<size_t>(j)] = seqs[static_cast<size_t>(j)].back();
            decoder_forward_batch(model, state, next_tokens, logits, pool);
        }
        std::vector<Candidate> candidates;
        for (int32_t j = 0; j < beam_size; ++j) {
            const std::span<float> row(logits.data() + static_cast<size_t>(j) * V, static_cast<size_t>(V));
            filters.apply(row, seqs[static_cast<size_t>(j)]);
            const float lse = kernels::log_sum_exp(row.data(), V);
            top_tokens(row, beam_size + 1, order);
            for (int32_t k = 0; k <= beam_size; ++k) {
                const int32_t token = order[static_cast<size_t>(k)];
                const float score = sums[static_cast<size_t>(j)] + (row[static_cast<size_t>(token)] - lse);
                // Candidates are keyed by their sequence: a beam identical to an earlier one (all of
                // them at the first step) overwrites its score and source, keeping its place.
                auto same = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
                    return c.token == token && seqs[static_cast<size_t>(c.source)] == seqs[static_cast<size_t>(j)];
                });
                if (same != candidates.end()) {
                    same->score = score;
                    same->source = j;
                } else {
                    candidates.push_back({j, token, score});
                }
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        std::vector<std::vector<int32_t>> kept;
        std::vector<int32_t> sources;
        std::vector<float> kept_sums;
        std::vector<const Candidate*> newly_finished;
        for (const Candidate& c : candidates) {
            if (c.token == eot) {
                newly_finished.push_back(&c);
            } else {
                kept.push_back(seqs[static_cast<size_t>(c.source)]);
                kept.back().push_back(c.token);
                sources.push_back(c.source);
                kept_sums.push_back(c.score);
                if (static_cast<int32_t>(kept.size()) == beam_size) break;
            }
        }
        for (const Candidate* c : newly_finished) {
            if (finished.size() >= max_candidates) break;
            finished.push_back(seqs[static_cast<size_t>(c->source)]);
            finished.back().push_back(eot);
            finished_sums.push_back(c->score);
        }
        decoder_reorder(state, sources);
        seqs = std::move(kept);
        sums = std::move(kept_sums);
        if (finished.size() >= max_candidates || static_cast<int32_t>(seqs.front().size()) > n_ctx) break;
    }
    // Too few finished: the best unfinished ones are closed with end-of-text.
    if (finished.size() < static_cast<size_t>(beam_size)) {
        std::vector<size_t> idx(sums.size());
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return sums[a] < sums[b]; });
        for (auto it = idx.rbegin(); it != idx.rend(); ++it) {
            finished.push_back(seqs[*it]);
            finished.back().push_back(eot);
            finished_sums.push_back(sums[*it]);
            if (finished.size() >= static_cast<size_t>(beam_size)) break;
        }
    }
    out.sequences = std::move(finished);
    for (float f : finished_sums) out.sum_logprobs.push_back(f);
    return out;
}

// best_of: n sequences sampled side by side at temperature; each stops at its end-of-text.
GroupResult sample_group(const Model& model, const Tokenizer& tk, DecoderState& state, const LogitFilters& filters,
                         const std::vector<int32_t>& prompt, int32_t sot_index, int32_t sample_len, int32_t n,
                         float temperature, std::mt19937& rng, ThreadPool& pool) {
    const int32_t V = model.dims().n_vocab, n_ctx = model.dims().n_text_ctx, eot = tk.eot();
    GroupResult out;
    std::vector<float> logits = start_group(model, tk, state, prompt, sot_index, n, out, pool);
    std::vector<std::vector<int32_t>> seqs(static_cast<size_t>(n), prompt);
    std::vector<float> sums(static_cast<size_t>(n), 0.0f);
    std::vector<int32_t> next_tokens(static_cast<size_t>(n));
    for (int32_t step = 0; step < sample_len; ++step) {
        if (step > 0) {
            for (int32_t j = 0; j < n; ++j) next_tokens[static_cast<size_t>(j)] = seqs[static_cast<size_t>(j)].back();
            decoder_forward_batch(model, state, next_tokens, logits, pool);
        }
        bool completed = true;
        for (int32_t j = 0; j < n; ++j) {
            std::vector<int32_t>& seq = seqs[static_cast<size_t>(j)];
            const std::span<float> row(logits.data() + static_cast<size_t>(j) * V, static_cast<size_t>(V));
            filters.apply(row, seq);
            int32_t next = sample(row, temperature, rng);
            if (seq.back() == eot) {
                next = eot;
            } else {
                sums[static_cast<size_t>(j)] += row[static_cast<size_t>(next)] - kernels::log_sum_exp(row.data(), V);
            }
            seq.push_back(next);
            completed = completed && next == eot;
        }
        if (completed || static_cast<int32_t>(seqs.front().size()) > n_ctx) break;
    }
    for (int32_t j = 0; j < n; ++j) {
        out.sequences.push_back(seqs[static_cast<size_t>(j)]);
        out.sequences.back().push_back(eot);
        out.sum_logprobs.push_back(sums[static_cast<size_t>(j)]);
    }
    return out;
}

}  // namespace

std::vector<int32_t> default_suppress_tokens(const Tokenizer& tk) {
    std::set<int32_t> s;
    for (int32_t t : tk.non_speech_tokens()) s.insert(t);
    for (int32_t t : {tk.transcribe(), tk.translate(), tk.sot(), tk.sot_prev(), tk.sot_lm(), tk.no_speech()})
        s.insert(t);
    return {s.begin(), s.end()};
}

double compression_ratio(std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

std::string strip(std::string_view text) {
    const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
    size_t b = 0, e = text.size();
    while (b < e && space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

void LogitFilters::apply(std::span<float> logits, std::span<const int32_t> tokens) const {
    const Tokenizer& tk = *tokenizer;
    const int32_t n_vocab = static_cast<int32_t>(logits.size());
    const auto fill = [&](int32_t begin, int32_t end) {
        for (int32_t i = std::max(0, begin); i < std::min(end, n_vocab); ++i) logits[static_cast<size_t>(i)] = kNegInf;
    };
    const bool at_begin = static_cast<int32_t>(tokens.size()) == sample_begin;
    // SuppressBlank
    if (suppress_blank && at_begin) {
        for (int32_t t : tk.encode(" ")) fill(t, t + 1);
        fill(tk.eot(), tk.eot() + 1);
    }
    // SuppressTokens
    for (int32_t t : suppress_tokens) fill(t, t + 1);
    if (!timestamps) return;

    // ApplyTimestampRules
    const int32_t ts_begin = tk.timestamp_begin();
    fill(tk.no_timestamps(), tk.no_timestamps() + 1);
    const std::span<const int32_t> seq = tokens.subspan(static_cast<size_t>(sample_begin));
    const bool last_was_timestamp = !seq.empty() && seq.back() >= ts_begin;
    const bool penultimate_was_timestamp = seq.size() < 2 || seq[seq.size() - 2] >= ts_begin;
    if (last_was_timestamp) {
        if (penultimate_was_timestamp) {
            fill(ts_begin, n_vocab);  // has to be non-timestamp
        } else {
            fill(0, tk.eot());  // cannot be normal text tokens
        }
    }
    int32_t last_timestamp = -1;
    for (int32_t t : seq)
        if (t >= ts_begin) last_timestamp = t;
    if (last_timestamp >= 0) {
        // Timestamps do not decrease, and a segment has a nonzero length.
        const int32_t limit = (last_was_timestamp && !penultimate_was_timestamp) ? last_timestamp : last_timestamp + 1;
        fill(ts_begin, limit);
    }
    if (at_begin) {
        fill(0, ts_begin);  // the first sampled token is a timestamp
        if (max_initial_timestamp_index) fill(ts_begin + *max_initial_timestamp_index + 1, n_vocab);
    }
    // When the timestamps together are more probable than any single text token, sample a timestamp.
    // Both sides are log-probabilities with the same normaliser, so it cancels: compare the
    // timestamps' logsumexp with the largest text logit.
    const float ts_lse = kernels::log_sum_exp(logits.data() + ts_begin, n_vocab - ts_begin);
    float text_max = -std::numeric_limits<float>::infinity();
    for (int32_t i = 0; i < std::min(ts_begin, n_vocab); ++i)
        text_max = std::max(text_max, logits[static_cast<size_t>(i)]);
    if (ts_lse > text_max) fill(0, ts_begin);
}

DecodingSetup setup_decoding(const ModelDims& d, const Tokenizer& tk, const DecodingOptions& options,
                             std::optional<int32_t> detected_token) {
    std::vector<int32_t> sot_sequence =
        tk.sot_sequence(std::string_view(options.language ? *options.language : "en"), options.task);
    if (detected_token && sot_sequence.size() >= 2) sot_sequence[1] = *detected_token;
    if (options.without_timestamps) sot_sequence.push_back(tk.no_timestamps());

    DecodingSetup out;
    std::vector<int32_t>& tokens = out.tokens;
    if (!options.prompt.empty()) {
        tokens.push_back(tk.sot_prev());
        const size_t keep = static_cast<size_t>(d.n_text_ctx / 2 - 1);
        const size_t from = options.prompt.size() > keep ? options.prompt.size() - keep : 0;
        tokens.insert(tokens.end(), options.prompt.begin() + static_cast<std::ptrdiff_t>(from), options.prompt.end());
    }
    out.sot_index = static_cast<int32_t>(tokens.size());
    tokens.insert(tokens.end(), sot_sequence.begin(), sot_sequence.end());
    out.sample_begin = static_cast<int32_t>(tokens.size());
    if (out.sample_begin > d.n_text_ctx) throw std::length_error("decode: the prompt does not fit the text context");

    LogitFilters& filters = out.filters;
    filters.tokenizer = &tk;
    filters.sample_begin = out.sample_begin;
    filters.suppress_blank = options.suppress_blank;
    filters.suppress_tokens = default_suppress_tokens(tk);
    filters.timestamps = !options.without_timestamps;
    if (options.max_initial_timestamp) {
        // precision = 30 s / n_audio_ctx, 0.02 s
        const double precision = 30.0 / d.n_audio_ctx;
        filters.max_initial_timestamp_index =
            static_cast<int32_t>(std::nearbyint(*options.max_initial_timestamp / precision));
    }
    out.sample_len = options.sample_len > 0 ? options.sample_len : d.n_text_ctx / 2;
    return out;
}

LanguageDetection detect_language(const Model& model, const Tokenizer& tk, DecoderState& state, ThreadPool& pool) {
    if (!tk.multilingual())
        throw std::invalid_argument("this model has no language tokens, so it cannot detect the language");
    state.reset();
    std::vector<float> logits;
    const int32_t sot = tk.sot(), row = 0;
    decoder_forward(model, state, std::span<const int32_t>(&sot, 1), std::span<const int32_t>(&row, 1), logits, pool);
    state.reset();
    const std::vector<int32_t>& langs = tk.all_language_tokens();
    LanguageDetection out;
    float mx = kNegInf;
    for (int32_t t : langs) mx = std::max(mx, logits[static_cast<size_t>(t)]);
    std::vector<int32_t> sorted = langs;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t t : sorted) {
        if (logits[static_cast<size_t>(t)] == mx) {
            out.token = t;
            out.code = std::string(tk.language_code(t));
            break;
        }
    }
    double sum = 0.0;
    for (int32_t t : sorted) sum += std::exp(static_cast<double>(logits[static_cast<size_t>(t)]) - mx);
    for (int32_t t : sorted)
        out.probs.emplace_back(std::string(tk.language_code(t)),
                               std::exp(static_cast<double>(logits[static_cast<size_t>(t)]) - mx) / sum);
    return out;
}

DecodingResult decode(const Model& model, const Tokenizer& tk, DecoderState& state, const DecodingOptions& options,
                      std::mt19937& rng, ThreadPool& pool) {
    const ModelDims& d = model.dims();
    DecodingResult result;
    result.temperature = options.temperature;

    // The reference builds its tokenizer with language "en" when none is given and writes the
    // detected language token over it.
    std::string language = options.language.value_or("en");
    std::optional<int32_t> detected_token;
    if (!options.language && tk.multilingual()) {
        const LanguageDetection det = detect_language(model, tk, state, pool);
        language = det.code;
        detected_token = det.token;
    }
    result.language = language;

    DecodingSetup setup = setup_decoding(d, tk, options, detected_token);
    std::vector<int32_t>& tokens = setup.tokens;
    const int32_t sot_index = setup.sot_index, sample_begin = setup.sample_begin, sample_len = setup.sample_len;
    const LogitFilters& filters = setup.filters;
    result.initial_tokens = tokens;
    const int32_t eot = tk.eot();
    const bool beam = options.beam_size && options.temperature == 0.0f;
    const int32_t n_group =
        beam ? *options.beam_size : (options.best_of && options.temperature > 0.0f ? *options.best_of : 1);
    if (n_group < 1) throw std::invalid_argument("decode: beam_size and best_of must be at least 1");
    if (options.length_penalty && (*options.length_penalty < 0.0 || *options.length_penalty > 1.0))
        throw std::invalid_argument("decode: length_penalty must be between 0 and 1");
    if (beam || n_group > 1) {
        GroupResult g = beam ? beam_search(model, tk, state, filters, tokens, sot_index, sample_len, *options.beam_size,
                                           options.patience.value_or(1.0), pool)
                             : sample_group(model, tk, state, filters, tokens, sot_index, sample_len, n_group,
                                            options.temperature, rng, pool);
        // MaximumLikelihoodRanker: the best sum of log-probabilities for the length.
        size_t best = 0;
        double best_score = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < g.sequences.size(); ++i) {
            std::vector<int32_t>& seq = g.sequences[i];
            seq.erase(seq.begin(), seq.begin() + sample_begin);
            seq.erase(std::find(seq.begin(), seq.end(), eot), seq.end());
            const double length = static_cast<double>(seq.size());
            const double penalty =
                options.length_penalty ? std::pow((5.0 + length) / 6.0, *options.length_penalty) : length;
            const double score = g.sum_logprobs[i] / penalty;
            if (i == 0 || score > best_score) {
                best = i;
                best_score = score;
            }
        }
        result.tokens = g.sequences[best];
        result.text = strip(tk.decode(result.tokens));
        result.avg_logprob = g.sum_logprobs[best] / static_cast<double>(result.tokens.size() + 1);
        result.no_speech_prob = g.no_speech_prob;
        result.compression_ratio = compression_ratio(result.text);
        return result;
    }
    double sum_logprobs = 0.0;
    result.no_speech_prob = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> logits;
    state.reset();
    for (int32_t i = 0; i < sample_len; ++i) {
        std::span<float> last;
        if (i == 0) {
            last = run_prompt(model, tk, state, tokens, sot_index, logits, result, pool);
        } else {
            const int32_t row = 0;
            decoder_forward(model, state, std::span<const int32_t>(&tokens.back(), 1),
                            std::span<const int32_t>(&row, 1), logits, pool);
            last = std::span<float>(logits);
        }
        const int32_t next = pick_token(last, tokens, filters, options.temperature, rng, sum_logprobs);
        tokens.push_back(next);
        if (next == eot || static_cast<int32_t>(tokens.size()) > d.n_text_ctx) break;
    }
    finish_greedy(tk, tokens, sample_begin, sum_logprobs, result);
    return result;
}

std::vector<DecodingResult> decode_windows(const Model& model, const Tokenizer& tk,
                                           std::span<DecoderState* const> windows, DecoderState& batch,
                                           const DecodingOptions& options, ThreadPool& pool) {
    if (!options.language || options.temperature != 0.0f || options.beam_size || options.best_of.value_or(1) > 1)
        throw std::invalid_argument("decode_windows: greedy decoding at temperature 0 in a given language only");
    const ModelDims& d = model.dims();
    const int32_t V = d.n_vocab, eot = tk.eot();
    const DecodingSetup setup = setup_decoding(d, tk, options);
    std::mt19937 unused_rng;  // temperature 0 never samples

    const size_t n = windows.size();
    std::vector<DecodingResult> results(n);
    std::vector<std::vector<int32_t>> tokens(n, setup.tokens);
    std::vector<double> sums(n, 0.0);
    const auto finished = [&](size_t w, int32_t step) {
        return tokens[w].back() == eot || static_cast<int32_t>(tokens[w].size()) > d.n_text_ctx ||
               step + 1 >= setup.sample_len;
    };
    // Each prompt runs alone over its own audio, exactly as decode() runs it.
    std::vector<size_t> active;
    std::vector<float> logits;
    for (size_t w = 0; w < n; ++w) {
        results[w].language = *options.language;
        results[w].temperature = 0.0f;
        results[w].initial_tokens = setup.tokens;
        const std::span<float> last =
            run_prompt(model, tk, *windows[w], tokens[w], setup.sot_index, logits, results[w], pool);
        tokens[w].push_back(pick_token(last, tokens[w], setup.filters, 0.0f, unused_rng, sums[w]));
        if (setup.sample_len > 0 && !finished(w, 0)) active.push_back(w);
    }
    if (!active.empty()) {
        std::vector<DecoderState*> gathered;
        for (size_t w : active) gathered.push_back(windows[w]);
        decoder_gather(batch, gathered);
    }
    std::vector<int32_t> next, keep, picked(n);
    for (int32_t step = 1; !active.empty(); ++step) {
        next.clear();
        for (size_t w : active) next.push_back(tokens[w].back());
        decoder_forward_batch(model, batch, next, logits, pool);
        // The windows' filters and picks are independent, each a few passes over the vocabulary.
        pool.parallel_for(static_cast<int64_t>(active.size()), 1, [&](int64_t b, int64_t e) {
            std::mt19937 no_rng;  // temperature 0 never samples
            for (int64_t j = b; j < e; ++j) {
                const size_t w = active[static_cast<size_t>(j)];
                const std::span<float> row(logits.data() + static_cast<size_t>(j) * V, static_cast<size_t>(V));
                picked[static_cast<size_t>(j)] = pick_token(row, tokens[w], setup.filters, 0.0f, no_rng, sums[w]);
            }
        });
        keep.clear();
        std::vector<size_t> still;
        for (size_t j = 0; j < active.size(); ++j) {
            const size_t w = active[j];
            tokens[w].push_back(picked[j]);
            if (!finished(w, step)) {
                keep.push_back(static_cast<int32_t>(j));
                still.push_back(w);
            }
        }
        if (!still.empty() && still.size() < active.size()) decoder_keep(batch, keep);
        active = std::move(still);
    }
    for (size_t w = 0; w < n; ++w) finish_greedy(tk, tokens[w], setup.sample_begin, sums[w], results[w]);
    return results;
}

}  // namespace lumaro::whisper
