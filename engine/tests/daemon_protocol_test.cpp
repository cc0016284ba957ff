// The daemon's lines, each kind encoded by one side and parsed by the other.
#include <string>

#include <gtest/gtest.h>

#include "lumaro/daemon_protocol.h"

namespace lumaro::daemon {
namespace {

using whisper::ErrorCode;

struct EncodeRow {
    const char* name;
    Request request;
    std::string line;
};

const EncodeRow kEncodeRows[] = {
    {"file",
     {.path = "/a b.wav", .language = "auto", .model_name = "tiny", .task = "translate"},
     R"({"audio_path":"/a b.wav","language":"auto","model_name":"tiny","task":"translate"})"},
    {"file_with_words",
     {.path = "/a.wav", .language = "en", .model_name = "base", .task = "transcribe", .word_timestamps = true},
     R"({"audio_path":"/a.wav","language":"en","model_name":"base","task":"transcribe","word_timestamps":true})"},
    {"file_marking_only",
     {.path = "/a.wav", .language = "en", .model_name = "base", .task = "transcribe", .loop_guard = false},
     R"({"audio_path":"/a.wav","language":"en","loop_guard":false,"model_name":"base","task":"transcribe"})"},
    {"quotes_and_backslashes_escaped",
     {.path = "/tmp/my \"take\"\\\xC3\xA9.wav", .language = "hi", .model_name = "small.en", .task = "translate"},
     "{\"audio_path\":\"/tmp/my \\\"take\\\"\\\\\xC3\xA9.wav\",\"language\":\"hi\",\"model_name\":\"small.en\","
     "\"task\":\"translate\"}"},
    {"stream_never_asks_for_words_but_turns_the_guard_off",
     {.source = Request::Source::stream,
      .path = "/r.wav",
      .language = "auto",
      .model_name = "tiny",
      .task = "transcribe",
      .word_timestamps = true,
      .loop_guard = false},
     R"({"language":"auto","loop_guard":false,"model_name":"tiny","stream_path":"/r.wav","task":"transcribe"})"},
    {"stream_with_step",
     {.source = Request::Source::stream,
      .path = "/r.wav",
      .language = "auto",
      .model_name = "tiny",
      .task = "transcribe",
      .step_seconds = 2.5},
     R"({"language":"auto","model_name":"tiny","step_seconds":2.5,"stream_path":"/r.wav","task":"transcribe"})"},
    {"file_in_int8",
     {.path = "/a.wav",
      .language = "en",
      .model_name = "base",
      .task = "transcribe",
      .compute_type = whisper::ComputeType::int8},
     R"({"audio_path":"/a.wav","compute_type":"int8","language":"en","model_name":"base","task":"transcribe"})"},
    {"stream_in_bfloat16",
     {.source = Request::Source::stream,
      .path = "/r.wav",
      .language = "auto",
      .model_name = "tiny",
      .task = "transcribe",
      .compute_type = whisper::ComputeType::bfloat16},
     R"({"compute_type":"bfloat16","language":"auto","model_name":"tiny","stream_path":"/r.wav","task":"transcribe"})"},
    {"file_skipping_silence",
     {.path = "/a.wav",
      .language = "en",
      .model_name = "base",
      .task = "transcribe",
      .word_timestamps = true,
      .vad = true},
     R"({"audio_path":"/a.wav","language":"en","model_name":"base","task":"transcribe","vad":true,"word_timestamps":true})"},
    {"file_with_vocabulary_and_replacements",
     {.path = "/a.wav",
      .language = "en",
      .model_name = "tiny",
      .task = "transcribe",
      .initial_prompt = "Lumaro Rorev, Kubernetes",
      .carry_initial_prompt = true,
      .replacements = {{"lumaro rorev", "Lumaro Rorev"}}},
     R"({"audio_path":"/a.wav","carry_initial_prompt":true,"initial_prompt":"Lumaro Rorev, Kubernetes",)"
     R"("language":"en","model_name":"tiny","replacements":[{"from":"lumaro rorev","to":"Lumaro Rorev"}],)"
     R"("task":"transcribe"})"},
    {"stream_with_vocabulary_and_replacements",
     {.source = Request::Source::stream,
      .path = "/r.wav",
      .language = "auto",
      .model_name = "tiny",
      .task = "transcribe",
      .initial_prompt = "Rorev",
      .replacements = {{"a b", "AB"}, {"c", "C"}}},
     R"({"initial_prompt":"Rorev","language":"auto","model_name":"tiny",)"
     R"("replacements":[{"from":"a b","to":"AB"},{"from":"c","to":"C"}],"stream_path":"/r.wav","task":"transcribe"})"},
    {"stream_without_detector",
     {.source = Request::Source::stream,
      .path = "/r.wav",
      .language = "auto",
      .model_name = "tiny",
      .task = "transcribe",
      .vad = false},
     R"({"language":"auto","model_name":"tiny","stream_path":"/r.wav","task":"transcribe","vad":false})"},
};

class EncodeRequest : public testing::TestWithParam<EncodeRow> {};

TEST_P(EncodeRequest, IsCompactInKeyOrderAndParsesBack) {
    const EncodeRow& row = GetParam();
    const base::Result<std::string> line = encode_request(row.request);
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(*line, row.line);
    const base::Result<Request> back = parse_request(*line);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->source, row.request.source);
    EXPECT_EQ(back->path, row.request.path);
    EXPECT_EQ(back->language, row.request.language);
    EXPECT_EQ(back->model_name, row.request.model_name);
    EXPECT_EQ(back->task, row.request.task);
    EXPECT_EQ(back->word_timestamps, row.request.source == Request::Source::file && row.request.word_timestamps);
    EXPECT_EQ(back->loop_guard, row.request.loop_guard);
    EXPECT_EQ(back->step_seconds, row.request.step_seconds);
    EXPECT_EQ(back->compute_type, row.request.compute_type);
    EXPECT_EQ(back->vad, row.request.vad);
    EXPECT_EQ(back->initial_prompt, row.request.initial_prompt);
    EXPECT_EQ(back->carry_initial_prompt, row.request.carry_initial_prompt);
    ASSERT_EQ(back->replacements.size(), row.request.replacements.size());
    for (size_t i = 0; i < back->replacements.size(); ++i) {
        EXPECT_EQ(back->replacements[i].from, row.request.replacements[i].from);
        EXPECT_EQ(back->replacements[i].to, row.request.replacements[i].to);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EncodeRequest, testing::ValuesIn(kEncodeRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(EncodeRequest, TextThatIsNotUtf8CannotBeEncoded) {
    const base::Result<std::string> line =
        encode_request({.path = "/tmp/\xFF.wav", .language = "en", .model_name = "tiny", .task = "transcribe"});
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message.rfind("Failed to serialize request: ", 0), 0u) << line.error().message;
}

struct ProblemRow {
    const char* name;
    const char* line;
    const char* problem;
};

// The texts the daemon answers after "ERROR:".
const ProblemRow kProblemRows[] = {
    {"not_json", "transcribe this please", "request is not a JSON object"},
    {"array", "[1,2,3]", "request is not a JSON object"},
    {"missing_member", R"({"audio_path":"/a.wav","language":"en","task":"transcribe"})",
     "request lacks the text member \"model_name\""},
    {"number_member", R"({"audio_path":7,"language":"en","model_name":"tiny","task":"transcribe"})",
     "request lacks the text member \"audio_path\""},
    {"words_not_boolean",
     R"({"audio_path":"/a.wav","language":"en","model_name":"tiny","task":"transcribe","word_timestamps":"yes"})",
     "request member \"word_timestamps\" must be true or false"},
    {"vad_not_boolean", R"({"audio_path":"/a.wav","language":"en","model_name":"tiny","task":"transcribe","vad":1})",
     "request member \"vad\" must be true or false"},
    {"stream_vad_not_boolean",
     R"({"stream_path":"/r.wav","language":"en","model_name":"tiny","task":"transcribe","vad":"on"})",
     "stream request member \"vad\" must be true or false"},
    {"guard_not_boolean",
     R"({"audio_path":"/a.wav","language":"en","loop_guard":0,"model_name":"tiny","task":"transcribe"})",
     "request member \"loop_guard\" must be true or false"},
    {"stream_guard_not_boolean",
     R"({"stream_path":"/r.wav","language":"en","loop_guard":"no","model_name":"tiny","task":"transcribe"})",
     "stream request member \"loop_guard\" must be true or false"},
    {"stream_missing_member", R"({"stream_path":"/r.wav","language":"en","task":"transcribe"})",
     "stream request lacks the text member \"model_name\""},
    {"step_zero",
     R"({"stream_path":"/r.wav","language":"en","model_name":"tiny","task":"transcribe","step_seconds":0})",
     "stream request member \"step_seconds\" must be a number of seconds above 0 and at most 30"},
    {"step_above_a_window",
     R"({"stream_path":"/r.wav","language":"en","model_name":"tiny","task":"transcribe","step_seconds":30.5})",
     "stream request member \"step_seconds\" must be a number of seconds above 0 and at most 30"},
    {"compute_type_unknown",
     R"({"audio_path":"/a.wav","compute_type":"int4","language":"en","model_name":"tiny","task":"transcribe"})",
     R"(request member "compute_type" must be "float32", "int8" or "bfloat16")"},
    {"compute_type_not_text",
     R"({"stream_path":"/r.wav","compute_type":8,"language":"en","model_name":"tiny","task":"transcribe"})",
     R"(request member "compute_type" must be "float32", "int8" or "bfloat16")"},
    {"prompt_not_text",
     R"({"audio_path":"/a.wav","language":"en","model_name":"tiny","task":"transcribe","initial_prompt":["a"]})",
     "request member \"initial_prompt\" must be text"},
    {"carry_not_boolean",
     R"({"stream_path":"/r.wav","language":"en","model_name":"tiny","task":"transcribe","carry_initial_prompt":1})",
     "stream request member \"carry_initial_prompt\" must be true or false"},
    {"replacement_without_word",
     R"({"audio_path":"/a.wav","language":"en","model_name":"tiny","task":"transcribe","replacements":[["...","x"]]})",
     "request member \"replacements\": replacement 1 replaces no word (\"...\")"},
};

class ParseRequestProblem : public testing::TestWithParam<ProblemRow> {};

TEST_P(ParseRequestProblem, SaysWhatIsWrong) {
    const base::Result<Request> request = parse_request(GetParam().line);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseRequestProblem, testing::ValuesIn(kProblemRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(StopLine, IsExactlyTheStopObject) {
    EXPECT_TRUE(is_stop_line(kStopLine));
    EXPECT_TRUE(is_stop_line(R"( { "stop" : true } )"));
    EXPECT_FALSE(is_stop_line(R"({"stop":false})"));
    EXPECT_FALSE(is_stop_line(R"({"stop":true,"audio_path":"/a.wav"})"));
    EXPECT_FALSE(is_stop_line("stop"));
}

struct ClassifyRow {
    const char* name;
    std::string line;
    LineKind kind;
    std::string payload;
};

const ClassifyRow kClassifyRows[] = {
    {"result", "RESULT:{}", LineKind::result, "{}"},
    {"error", "ERROR:boom ", LineKind::error, "boom"},
    {"progress", "PROGRESS:{\"phase\":\"loading\"}", LineKind::progress, "{\"phase\":\"loading\"}"},
    {"segment", "SEGMENT:{}", LineKind::segment, "{}"},
    {"live", "LIVE:{}\r", LineKind::live, "{}"},
    {"progress_for_people", "progress: window 1 of 3", LineKind::other, ""},
    {"lower_case_prefix", "result:{}", LineKind::other, ""},
    {"prefix_inside_line", "note RESULT:{}", LineKind::other, ""},
    {"empty", "", LineKind::other, ""},
    {"too_short", "RESULT", LineKind::other, ""},
    {"unicode_blanks_around", "\xC2\xA0\tRESULT:x\xE3\x80\x80\r", LineKind::result, "x"},
    {"blank_after_prefix_kept", "RESULT: {}", LineKind::result, " {}"},
    {"result_with_error_text", "RESULT:ERROR:x", LineKind::result, "ERROR:x"},
    {"invalid_utf8_replaced", "RESULT:caf\xFF", LineKind::result, "caf\xEF\xBF\xBD"},
};

class ClassifyLine : public testing::TestWithParam<ClassifyRow> {};

TEST_P(ClassifyLine, MatchesThePrefixAfterTrimming) {
    const Line line = classify_line(GetParam().line);
    EXPECT_EQ(line.kind, GetParam().kind);
    EXPECT_EQ(line.payload, GetParam().payload);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassifyLine, testing::ValuesIn(kClassifyRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DaemonLines, ProgressSegmentAndLiveLinesParseBack) {
    const Line progress = classify_line(progress_line({.phase = "transcribing", .done = 25.08, .total = 330}));
    EXPECT_EQ(progress.payload, R"({"phase":"transcribing","done":25.08,"total":330.0})");
    ASSERT_EQ(progress.kind, LineKind::progress);
    const std::optional<Progress> p = parse_progress(progress.payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->phase, "transcribing");
    EXPECT_EQ(p->done, 25.08);
    EXPECT_EQ(p->total, 330);

    const Line segment = classify_line(segment_line({.start = 0.58, .end = 7.42, .text = " Hello."}));
    ASSERT_EQ(segment.kind, LineKind::segment);
    const std::optional<SegmentLine> s = parse_segment(segment.payload);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start, 0.58);
    EXPECT_EQ(s->end, 7.42);
    EXPECT_EQ(s->text, " Hello.");

    const Line live = classify_line(live_line({.committed = "One", .tail = " two", .behind = true, .seconds = 4}));
    EXPECT_EQ(live.payload, R"({"committed":"One","tail":" two","behind":true,"seconds":4.0})");
    ASSERT_EQ(live.kind, LineKind::live);
    const std::optional<LiveLine> l = parse_live(live.payload);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->committed, "One");
    EXPECT_EQ(l->tail, " two");
    EXPECT_TRUE(l->behind);
    EXPECT_EQ(l->seconds, 4);
}

struct PayloadRow {
    const char* name;
    const char* payload;
};

const PayloadRow kBadProgress[] = {
    {"not_json", "soon"},
    {"unknown_phase", R"({"phase":"dreaming","done":0,"total":0})"},
    {"done_missing", R"({"phase":"loading","total":0})"},
    {"done_text", R"({"phase":"loading","done":"0","total":0})"},
};

class BadProgress : public testing::TestWithParam<PayloadRow> {};
TEST_P(BadProgress, IsSkipped) { EXPECT_FALSE(parse_progress(GetParam().payload)); }
INSTANTIATE_TEST_SUITE_P(Rows, BadProgress, testing::ValuesIn(kBadProgress),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DaemonLines, SegmentAndLiveNeedTheirMembers) {
    EXPECT_FALSE(parse_segment(R"({"start":0,"text":"x"})"));
    EXPECT_FALSE(parse_segment(R"({"start":0,"end":1,"text":7})"));
    EXPECT_FALSE(parse_live(R"({"committed":"a","tail":"b"})"));
    EXPECT_FALSE(parse_live(R"({"committed":"a","tail":"b","behind":"no"})"));
    EXPECT_FALSE(parse_live("[]"));
}

class ErrorReply : public testing::TestWithParam<ErrorCode> {};

TEST_P(ErrorReply, CarriesItsCodeBesideTheMessage) {
    const Line line = classify_line(error_result_line({GetParam(), "It went \"wrong\""}));
    ASSERT_EQ(line.kind, LineKind::result);
    EXPECT_EQ(line.payload,
              R"({"error":"It went \"wrong\"","code":")" + std::string(error_code_name(GetParam())) + "\"}");
    const std::optional<whisper::Error> error = reply_error(line.payload);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, GetParam());
    EXPECT_EQ(error->message, "It went \"wrong\"");
    EXPECT_FALSE(is_transcript(line.payload));
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorReply,
                         testing::Values(ErrorCode::invalid_argument, ErrorCode::model, ErrorCode::vocabulary,
                                         ErrorCode::download, ErrorCode::not_downloaded, ErrorCode::audio,
                                         ErrorCode::cancelled, ErrorCode::internal),
                         [](const auto& row) { return std::string(error_code_name(row.param)); });

TEST(ErrorReply, ACancelIsToldByItsCode) {
    EXPECT_EQ(error_result_line({ErrorCode::cancelled, std::string(whisper::kCancelledMessage)}),
              R"(RESULT:{"error":"Transcription cancelled","code":"cancelled"})");
}

TEST(ErrorReply, WithoutACodeIsInternal) {
    const std::optional<whisper::Error> error = reply_error(R"({"error":"Model file not found"})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::internal);
    EXPECT_EQ(error->message, "Model file not found");
    EXPECT_EQ(reply_error(R"({"error":"x","code":"no such code"})")->code, ErrorCode::internal);
}

TEST(ErrorReply, TranscriptsAndEmptyErrorsAreNone) {
    EXPECT_FALSE(reply_error(R"({"text":"hello","language":"en"})"));
    EXPECT_FALSE(reply_error(R"({"error":""})"));
    EXPECT_FALSE(reply_error("not json"));
    EXPECT_TRUE(is_transcript(R"({"text":"hello"})"));
    EXPECT_FALSE(is_transcript(R"({"error":""})"));
    EXPECT_FALSE(is_transcript("1234 {\"audio_path\":\"/a.wav\"}"));
}

TEST(ResultLine, TextTrimmedSegmentsWithWordsOnlyWhenAsked) {
    whisper::Transcript t;
    t.text = " Hello there. ";
    t.language = "en";
    whisper::Segment s;
    s.start = 0;
    s.end = 1.5;
    s.text = " Hello there.";
    s.words = {{.word = " Hello", .start = 0, .end = 0.5, .probability = 0.75}};
    t.segments = {s};
    EXPECT_EQ(
        result_line(t, false),
        R"(RESULT:{"text":"Hello there.","language":"en","segments":[{"start":0.0,"end":1.5,"text":" Hello there."}]})");
    EXPECT_EQ(result_line(t, true), R"(RESULT:{"text":"Hello there.","language":"en","segments":[{"start":0.0,)"
                                    R"("end":1.5,"text":" Hello there.","words":[{"word":" Hello","start":0.0,)"
                                    R"("end":0.5,"probability":0.75}]}]})");
    t.prompt_dropped = "Zeta, Eta";
    EXPECT_EQ(result_line(t, false), R"(RESULT:{"text":"Hello there.","language":"en","segments":[{"start":0.0,)"
                                     R"("end":1.5,"text":" Hello there."}],"prompt_dropped":"Zeta, Eta"})");
}

}  // namespace
}  // namespace lumaro::daemon
