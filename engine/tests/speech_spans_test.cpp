// The energy speech finder: where a recording is loud enough to be speech, whatever the size of
// the blocks the audio arrives in.
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "speech_spans.h"

namespace lumaro::whisper {
namespace {

// The finder is given no sample rate, so the times it returns match these cases only if it assumes
// the same 16000 samples a second.
constexpr int kRate = 16000;

// Seconds of tone (amplitude 0.3, about -13 dBFS) or of silence, one after the other.
std::vector<float> audio(const std::vector<std::pair<bool, double>>& parts) {
    // The tone restarts at phase zero in each part, and a part of 1.0 s adds 16000 samples.
    std::vector<float> out;
    for (const auto& [tone, seconds] : parts)
        for (int i = 0; i < static_cast<int>(seconds * kRate); ++i)
            out.push_back(tone ? 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / kRate)) : 0.0f);
    return out;
}

struct Case {
    const char* name;
    std::vector<std::pair<bool, double>> parts;
    std::vector<std::pair<double, double>> spans;
};

class EnergySpeech : public testing::TestWithParam<Case> {};

TEST_P(EnergySpeech, FindsTheLoudParts) {
    const std::vector<float> samples = audio(GetParam().parts);
    // The first size is larger than the recording, so everything arrives in one push. The others,
    // 62.5 ms and about 21 ms, put block edges at different places in the sound, and the spans
    // found must not depend on them.
    for (const size_t block : {samples.size() + 1, size_t{1000}, size_t{333}}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        // A finder gathers audio across pushes, so each block size starts with a new one.
        const auto finder = energy_speech_finder();
        for (size_t at = 0; at < samples.size(); at += block)
            finder->push(std::span<const float>(samples).subspan(at, std::min(block, samples.size() - at)));
        const std::vector<SpeechSpan> found = finder->finish();
        // Fatal, because the loop below indexes both lists by the same number.
        ASSERT_EQ(found.size(), GetParam().spans.size());
        for (size_t i = 0; i < found.size(); ++i) {
            // 0.03 s is 480 samples, so an edge need not be exact to the sample.
            EXPECT_NEAR(found[i].start, GetParam().spans[i].first, 0.03) << i;
            EXPECT_NEAR(found[i].end, GetParam().spans[i].second, 0.03) << i;
        }
    }
}

// A pause of 0.2 s is bridged, giving one span of 1.0 + 0.2 + 1.0 = 2.2 s, while one of 1.0 s
// splits the speech. The limit lies somewhere between and is not fixed here. In the last case no
// silence follows the tone, so finish() has to close the open span at 0.5 + 0.52 = 1.02 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnergySpeech,
    testing::Values(Case{"silence", {{false, 5.0}}, {}},
                    Case{"speech_between_silences", {{false, 1.0}, {true, 2.0}, {false, 1.0}}, {{1.0, 3.0}}},
                    Case{"a_short_pause_is_bridged", {{true, 1.0}, {false, 0.2}, {true, 1.0}}, {{0.0, 2.2}}},
                    Case{"a_long_pause_splits", {{true, 1.0}, {false, 1.0}, {true, 0.5}}, {{0.0, 1.0}, {2.0, 2.5}}},
                    Case{"speech_to_the_end", {{false, 0.5}, {true, 0.52}}, {{0.5, 1.02}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumaro::whisper
