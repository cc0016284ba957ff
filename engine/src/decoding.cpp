#include "decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

}  // namespace

std::vector<int32_t> default_suppress_tokens(const Tokenizer& tk) {
  std::set<int32_t> s;
  for (int32_t t : tk.non_speech_tokens()) s.insert(t);
  for (int32_t t : {tk.transcribe(), tk.translate(), tk.sot(), tk.sot_prev(), tk.sot_lm(), tk.no_speech()}) s.insert(t);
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
  for (int32_t i = 0; i < std::min(ts_begin, n_vocab); ++i) text_max = std::max(text_max, logits[static_cast<size_t>(i)]);
  if (ts_lse > text_max) fill(0, ts_begin);
}

LanguageDetection detect_language(const Model& model, const Tokenizer& tk, DecoderState& state, ThreadPool& pool) {
  if (!tk.multilingual()) throw std::invalid_argument("this model has no language tokens, so it cannot detect the language");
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
    out.probs.emplace_back(std::string(tk.language_code(t)), std::exp(static_cast<double>(logits[static_cast<size_t>(t)]) - mx) / sum);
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

  std::vector<int32_t> sot_sequence = tk.sot_sequence(std::string_view(options.language ? *options.language : "en"), options.task);
  if (detected_token && sot_sequence.size() >= 2) sot_sequence[1] = *detected_token;
  if (options.without_timestamps) sot_sequence.push_back(tk.no_timestamps());

  std::vector<int32_t> tokens;
  if (!options.prompt.empty()) {
    tokens.push_back(tk.sot_prev());
    const size_t keep = static_cast<size_t>(d.n_text_ctx / 2 - 1);
    const size_t from = options.prompt.size() > keep ? options.prompt.size() - keep : 0;
    tokens.insert(tokens.end(), options.prompt.begin() + static_cast<std::ptrdiff_t>(from), options.prompt.end());
  }
  const int32_t sot_index = static_cast<int32_t>(tokens.size());
  tokens.insert(tokens.end(), sot_sequence.begin(), sot_sequence.end());
  result.initial_tokens = tokens;
  const int32_t sample_begin = static_cast<int32_t>(tokens.size());
  if (sample_begin > d.n_text_ctx) throw std::length_error("decode: the prompt does not fit the text context");

  LogitFilters filters;
  filters.tokenizer = &tk;
  filters.sample_begin = sample_begin;
  filters.suppress_blank = options.suppress_blank;
  filters.suppress_tokens = default_suppress_tokens(tk);
  filters.timestamps = !options.without_timestamps;
  if (options.max_initial_timestamp) {
    // precision = 30 s / n_audio_ctx, 0.02 s
    const double precision = 30.0 / d.n_audio_ctx;
    filters.max_initial_timestamp_index = static_cast<int32_t>(std::nearbyint(*options.max_initial_timestamp / precision));
  }

  const int32_t sample_len = options.sample_len > 0 ? options.sample_len : d.n_text_ctx / 2;
  const int32_t eot = tk.eot();
  double sum_logprobs = 0.0;
  result.no_speech_prob = std::numeric_limits<double>::quiet_NaN();
  std::vector<float> logits;
  state.reset();
  for (int32_t i = 0; i < sample_len; ++i) {
    std::span<float> last;
    if (i == 0) {
      const int32_t last_row = static_cast<int32_t>(tokens.size()) - 1;
      std::vector<int32_t> rows{sot_index};
      if (last_row != sot_index) rows.push_back(last_row);
      decoder_forward(model, state, tokens, rows, logits, pool);
      std::vector<float> at_sot(logits.begin(), logits.begin() + d.n_vocab);
      kernels::softmax(at_sot.data(), d.n_vocab);
      result.no_speech_prob = at_sot[static_cast<size_t>(tk.no_speech())];
      last = std::span<float>(logits).subspan((rows.size() - 1) * static_cast<size_t>(d.n_vocab), static_cast<size_t>(d.n_vocab));
    } else {
      const int32_t row = 0;
      decoder_forward(model, state, std::span<const int32_t>(&tokens.back(), 1), std::span<const int32_t>(&row, 1), logits, pool);
      last = std::span<float>(logits);
    }
    filters.apply(last, tokens);
    const int32_t next = options.temperature == 0.0f ? argmax(last) : sample(last, options.temperature, rng);
    sum_logprobs += static_cast<double>(last[static_cast<size_t>(next)]) -
                    kernels::log_sum_exp(last.data(), static_cast<int64_t>(last.size()));
    tokens.push_back(next);
    if (next == eot || static_cast<int32_t>(tokens.size()) > d.n_text_ctx) break;
  }

  auto end = std::find(tokens.begin() + sample_begin, tokens.end(), eot);
  result.tokens.assign(tokens.begin() + sample_begin, end);
  result.text = strip(tk.decode(result.tokens));
  result.avg_logprob = sum_logprobs / static_cast<double>(result.tokens.size() + 1);
  result.compression_ratio = compression_ratio(result.text);
  return result;
}

}  // namespace lumaro::whisper
