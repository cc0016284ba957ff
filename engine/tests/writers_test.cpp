// The output writers against the reference's rules, on hand-made transcripts: segment cues with
// hours and empty text, and with word timings the line width, line count, words per line, pauses
// and the underlined word.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "writers.h"

namespace lumaro::whisper {
namespace {

Segment segment(double start, double end, std::string text, std::vector<Word> words = {}) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.words = std::move(words);
    return s;
}

Transcript with_words() {
    Transcript t;
    t.segments.push_back(segment(
        0.0, 2.0, " The quick brown fox",
        {{" The", 0.0, 0.5, 0.9}, {" quick", 0.5, 1.0, 0.9}, {" brown", 1.0, 1.5, 0.9}, {" fox", 1.6, 2.0, 0.9}}));
    t.segments.push_back(segment(6.0, 7.0, " jumps over", {{" jumps", 6.0, 6.5, 0.9}, {" over", 6.5, 7.0, 0.9}}));
    t.segments.push_back(segment(7.0, 7.0, ""));  // emptied: no words
    return t;
}

struct WriterCase {
    const char* name;
    bool words;
    WriterOptions options;
    const char* format;
    const char* expected;
};

class WriterTest : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterTest, WritesAsTheReference) {
    const WriterCase& c = GetParam();
    Transcript t;
    if (c.words) {
        t = with_words();
    } else {
        t.segments.push_back(segment(3661.5, 3725.125, " Hello --> there "));
        t.segments.push_back(segment(0.0, 0.9996, "   "));
    }
    WriterOptions o = c.options;
    o.words = c.words;
    EXPECT_EQ(write_transcript(t, c.format, o).value(), c.expected);
}

WriterOptions opts(std::optional<int> width, std::optional<int> count, std::optional<int> words, bool highlight) {
    WriterOptions o;
    o.max_line_width = width;
    o.max_line_count = count;
    o.max_words_per_line = words;
    o.highlight_words = highlight;
    return o;
}

const WriterCase kWriterCases[] = {
    {"segments_vtt_hours_and_empty",
     false,
     {},
     "vtt",
     "WEBVTT\n\n01:01:01.500 --> 01:02:05.125\nHello -> there\n\n00:00.000 --> 00:01.000\n\n\n"},
    {"segments_srt_hours_and_empty",
     false,
     {},
     "srt",
     "1\n01:01:01,500 --> 01:02:05,125\nHello -> there\n\n2\n00:00:00,000 --> 00:00:01,000\n\n\n"},
    {"segments_txt", false, {}, "txt", "Hello --> there\n\n"},
    {"words_one_cue_a_segment",
     true,
     {},
     "vtt",
     "WEBVTT\n\n00:00.000 --> 00:02.000\nThe quick brown fox\n\n00:06.000 --> 00:07.000\njumps over\n\n"},
    {"width_breaks_lines", true, opts(10, std::nullopt, std::nullopt, false), "vtt",
     "WEBVTT\n\n00:00.000 --> 00:02.000\nThe quick\nbrown fox\n\n00:06.000 --> 00:07.000\njumps over\n\n"},
    {"width_and_count_flow_and_pause", true, opts(10, 1, std::nullopt, false), "srt",
     "1\n00:00:00,000 --> 00:00:01,000\nThe quick\n\n2\n00:00:01,000 --> 00:00:02,000\nbrown fox\n\n"
     "3\n00:00:06,000 --> 00:00:07,000\njumps over\n\n"},
    {"words_per_line", true, opts(std::nullopt, std::nullopt, 2, false), "srt",
     "1\n00:00:00,000 --> 00:00:01,000\nThe quick\n\n2\n00:00:01,000 --> 00:00:02,000\nbrown fox\n\n"
     "3\n00:00:06,000 --> 00:00:07,000\njumps over\n\n"},
    {"highlight_with_gap", true, opts(std::nullopt, std::nullopt, std::nullopt, true), "srt",
     "1\n00:00:00,000 --> 00:00:00,500\n<u>The</u> quick brown fox\n\n"
     "2\n00:00:00,500 --> 00:00:01,000\nThe <u>quick</u> brown fox\n\n"
     "3\n00:00:01,000 --> 00:00:01,500\nThe quick <u>brown</u> fox\n\n"
     "4\n00:00:01,500 --> 00:00:01,600\nThe quick brown fox\n\n"
     "5\n00:00:01,600 --> 00:00:02,000\nThe quick brown <u>fox</u>\n\n"
     "6\n00:00:06,000 --> 00:00:06,500\n<u>jumps</u> over\n\n"
     "7\n00:00:06,500 --> 00:00:07,000\njumps <u>over</u>\n\n"},
    {"highlight_across_lines", true, opts(10, std::nullopt, std::nullopt, true), "vtt",
     "WEBVTT\n\n"
     "00:00.000 --> 00:00.500\n<u>The</u> quick\nbrown fox\n\n"
     "00:00.500 --> 00:01.000\nThe <u>quick</u>\nbrown fox\n\n"
     "00:01.000 --> 00:01.500\nThe quick\n<u>brown</u> fox\n\n"
     "00:01.500 --> 00:01.600\nThe quick\nbrown fox\n\n"
     "00:01.600 --> 00:02.000\nThe quick\nbrown <u>fox</u>\n\n"
     "00:06.000 --> 00:06.500\n<u>jumps</u> over\n\n"
     "00:06.500 --> 00:07.000\njumps <u>over</u>\n\n"},
};
INSTANTIATE_TEST_SUITE_P(Cases, WriterTest, testing::ValuesIn(kWriterCases),
                         [](const testing::TestParamInfo<WriterCase>& i) { return std::string(i.param.name); });

TEST(WriteTranscript, AnUnknownFormatIsAnErrorNotJson) {
    const Result<std::string> written = write_transcript(Transcript{}, "doc", {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, ErrorCode::invalid_argument);
    EXPECT_EQ(written.error().message, "unknown output format \"doc\"; expected txt, vtt, srt, json");
}

TEST(WriteTranscript, EveryFormatInTheTableIsWritten) {
    Transcript t;
    t.segments.push_back(segment(0.0, 1.0, " Hi."));
    for (std::string_view format : kOutputFormats) EXPECT_TRUE(write_transcript(t, format, {})) << format;
}

// A server's reply is the file transcribe writes; "json" keeps the object's text alone, non-ASCII
// escaped as the file escapes it.
TEST(WriteResponse, EachFormatIsItsFilesText) {
    Transcript t = with_words();
    t.text = " The quick brown fox, grüß Gott";
    for (const ResponseFormat& format : kResponseFormats) {
        const Result<std::string> reply = write_response(t, format, {.words = true});
        ASSERT_TRUE(reply) << format.name;
        const std::string file = write_transcript(t, format.output_format, {.words = true}).value();
        if (format.text_only)
            EXPECT_EQ(*reply, R"({"text":" The quick brown fox, gr\u00fc\u00df Gott"})") << format.name;
        else
            EXPECT_EQ(*reply, file) << format.name;
    }
    EXPECT_EQ(find_response_format("verbose_json")->output_format, "json");
    EXPECT_EQ(find_response_format("txt"), nullptr);
}

// The cases the page's export writer is held to as well (ui/tests/formats.test.ts).
struct SharedCase {
    std::string name;
    Transcript transcript;
    std::string srt, vtt;
};

std::vector<SharedCase> shared_cases() {
    std::ifstream in(std::filesystem::path(LUMARO_ENGINE_TESTS_DIR) / "subtitle_cases.json");
    const nlohmann::json table = nlohmann::json::parse(in);
    std::vector<SharedCase> cases;
    for (const nlohmann::json& row : table.at("cases")) {
        SharedCase c{row.at("name"), {}, row.at("srt"), row.at("vtt")};
        for (const nlohmann::json& s : row.at("segments"))
            c.transcript.segments.push_back(segment(s.at("start"), s.at("end"), s.at("text")));
        cases.push_back(std::move(c));
    }
    return cases;
}

class SharedSubtitleCase : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedSubtitleCase, WritesWhatThePageWrites) {
    EXPECT_EQ(write_transcript(GetParam().transcript, "srt", {}).value(), GetParam().srt);
    EXPECT_EQ(write_transcript(GetParam().transcript, "vtt", {}).value(), GetParam().vtt);
}

INSTANTIATE_TEST_SUITE_P(Table, SharedSubtitleCase, testing::ValuesIn(shared_cases()),
                         [](const testing::TestParamInfo<SharedCase>& i) { return i.param.name; });

TEST(FormatTimestamp, RoundsMillisecondsHalfToEven) {
    EXPECT_EQ(format_timestamp(0.0625, false, '.'), "00:00.062");  // 62.5 ms: to even
    EXPECT_EQ(format_timestamp(0.1875, false, '.'), "00:00.188");
    EXPECT_EQ(format_timestamp(3599.9996, false, '.'), "01:00:00.000");  // carries into the hours
    EXPECT_EQ(format_timestamp(-1.0, true, ','), "00:00:00,000");
}

TEST(TranscriptJson, WordsOnlyWhenTimed) {
    const Transcript t = with_words();
    const nlohmann::ordered_json timed = transcript_json(t, true);
    ASSERT_EQ(timed["segments"][0]["words"].size(), 4u);
    EXPECT_EQ(timed["segments"][0]["words"][1].dump(), R"({"word":" quick","start":0.5,"end":1.0,"probability":0.9})");
    EXPECT_TRUE(timed["segments"][2]["words"].empty());
    EXPECT_FALSE(transcript_json(t, false)["segments"][0].contains("words"));
}

// Times computed as sums of doubles are written to the millisecond, without the sum's noise.
TEST(TranscriptJson, WritesTimesToTheMillisecond) {
    const struct {
        double seconds;
        const char* written;
    } cases[] = {
        {29.240000000000002, "29.24"}, {0.1 + 0.2, "0.3"}, {26.74 - 1e-12, "26.74"},
        {12.3456, "12.346"},           {3600.0, "3600.0"}, {0.0, "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Transcript t;
        t.segments.push_back(segment(c.seconds, c.seconds, " a", {{" a", c.seconds, c.seconds, 0.5}}));
        const nlohmann::ordered_json j = transcript_json(t, true);
        const nlohmann::ordered_json& s = j["segments"][0];
        for (const nlohmann::ordered_json* time :
             {&s["start"], &s["end"], &s["words"][0]["start"], &s["words"][0]["end"]})
            EXPECT_EQ(time->dump(), c.written);
        EXPECT_NE(write_transcript(t, "json", {.words = true}).value().find(std::string("\"end\":") + c.written + ","),
                  std::string::npos);
    }
}

// A dropped copy is listed, marked, in the json, and written in no other format.
TEST(WriteTranscript, DroppedSegmentsOnlyInTheJson) {
    Transcript t;
    t.text = " Go on. Stop.";
    t.segments = {segment(0.0, 1.0, " Go on."), segment(1.0, 2.0, " Go on."), segment(2.0, 3.0, " Stop.")};
    t.segments[1].suspect = Suspect{SuspectReason::repeated_text, SuspectAction::dropped};
    t.segments[2].suspect = Suspect{SuspectReason::no_speech, SuspectAction::kept};
    const WriterOptions options;
    EXPECT_EQ(write_transcript(t, "txt", options).value(), "Go on.\nStop.\n");
    EXPECT_EQ(write_transcript(t, "srt", options).value(),
              "1\n00:00:00,000 --> 00:00:01,000\nGo on.\n\n2\n00:00:02,000 --> 00:00:03,000\nStop.\n\n");
    EXPECT_EQ(write_transcript(t, "vtt", options).value().find("00:01.000 --> 00:02.000"), std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(write_transcript(t, "json", options).value());
    ASSERT_EQ(json["segments"].size(), 3u);
    EXPECT_FALSE(json["segments"][0].contains("suspect"));
    EXPECT_EQ(json["segments"][1]["suspect"], (nlohmann::json{{"reason", "repeated_text"}, {"action", "dropped"}}));
    EXPECT_EQ(json["segments"][2]["suspect"], (nlohmann::json{{"reason", "no_speech"}, {"action", "kept"}}));
}

}  // namespace
}  // namespace lumaro::whisper
