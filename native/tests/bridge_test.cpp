// The dispatcher: names, argument reading in order, and the bridge's messages.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

#include "bridge.h"

namespace lumaro {
namespace {

// Stands in for the app's services: each handler records its call as text,
// e.g. speak_text("hi","en","male",1.5), and gives a canned reply.
struct RecordingServices {
    std::vector<std::string> calls;
};

template <typename Value>
std::string value_text(const Value& value) {
    std::ostringstream text;
    text << value;
    return nlohmann::json(text.str()).dump();
}

// A reply of the type the command declares.
template <typename Reply>
CommandResult<Reply> canned_reply(std::string_view name) {
    if (name == "stop_native_recording") return base::Error{"No active recording session path found."};
    if constexpr (std::is_void_v<Reply>) {
        return {};
    } else if constexpr (std::is_same_v<Reply, bool>) {
        return true;
    } else if constexpr (std::is_same_v<Reply, std::string>) {
        if (name == "get_model_folder_path") return std::string("/home/u/.cache/whisper");
        if (name == "save_text_file") return std::string("/home/u/talk.srt");
        return std::string("Recording started");
    } else if constexpr (std::is_same_v<Reply, TranscriptionReply>) {
        return TranscriptionReply{name == "transcribe_audio_base64" ? "{\"text\":\"hi\"}" : "{}"};
    } else {
        return Reply{};
    }
}

template <typename Request>
CommandResult<ReplyOf<Request>> handle(RecordingServices& services, Request request) {
    const std::string_view name = declared_name<Request>(kCommands);
    std::string call = std::string(name) + "(";
    bool first = true;
    std::apply(
        [&](const auto&... fields) {
            ((call += (first ? "" : ","), call += value_text(request.*fields.member), first = false), ...);
        },
        Request::fields());
    services.calls.push_back(call + ")");
    return canned_reply<ReplyOf<Request>>(name);
}

struct DispatchCase {
    const char* label;
    const char* name;
    const char* args_json;
    const char* expected_call;   // "" when the command must not be called
    const char* expected_reply;  // the reply as JSON; a failure as "error: <message>"
};

std::string reply_of(const CommandOutcome& outcome) {
    if (const auto* failure = std::get_if<Failure>(&outcome.value())) return "error: " + failure->message;
    return outcome_to_json(outcome);
}

class DispatchTable : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, RepliesAsExpected) {
    const DispatchCase& row = GetParam();
    RecordingServices services;
    const CommandOutcome outcome = dispatch(services, row.name, args_from_json(nlohmann::json::parse(row.args_json)));
    EXPECT_EQ(reply_of(outcome), row.expected_reply);
    if (std::string(row.expected_call).empty()) {
        EXPECT_TRUE(services.calls.empty()) << "called " << services.calls.front();
    } else {
        ASSERT_EQ(services.calls.size(), 1u);
        EXPECT_EQ(services.calls.front(), row.expected_call);
    }
}

const DispatchCase kDispatchCases[] = {
    {"transcribe_base64_all_keys", "transcribe_audio_base64",
     R"({"audioBase64":"data:audio/webm;base64,AAAA","modelName":"base","language":"auto","task":"transcribe"})",
     R"(transcribe_audio_base64("data:audio/webm;base64,AAAA","base","auto","transcribe","0","1","0","0"))",
     R"("{\"text\":\"hi\"}")"},
    {"text_passed_unchanged", "transcribe_local_file",
     R"({"filePath":"  /tmp/a b.wav ","modelName":"","language":"xx","task":"TRANSLATE"})",
     R"(transcribe_local_file("  /tmp/a b.wav ","","xx","TRANSLATE","0","1","0","0"))", R"("{}")"},
    {"word_timestamps_asked", "transcribe_local_file",
     R"({"filePath":"/a.wav","modelName":"tiny","language":"en","task":"transcribe","wordTimestamps":true})",
     R"(transcribe_local_file("/a.wav","tiny","en","transcribe","1","1","0","0"))", R"("{}")"},
    {"loop_guard_off", "transcribe_local_file",
     R"({"filePath":"/a.wav","modelName":"tiny","language":"en","task":"transcribe","loopGuard":false})",
     R"(transcribe_local_file("/a.wav","tiny","en","transcribe","0","0","0","0"))", R"("{}")"},
    {"faster_less_exact_asked", "stop_native_recording",
     R"({"modelName":"tiny","language":"en","task":"transcribe","fasterLessExact":true})",
     R"(stop_native_recording("tiny","en","transcribe","0","1","1","0"))",
     "error: No active recording session path found."},
    {"skipping_silence_asked", "transcribe_local_file",
     R"({"filePath":"/a.wav","modelName":"tiny","language":"en","task":"transcribe","vad":true})",
     R"(transcribe_local_file("/a.wav","tiny","en","transcribe","0","1","0","1"))", R"("{}")"},
    {"word_timestamps_as_text_refused", "transcribe_audio_base64",
     R"({"audioBase64":"x","modelName":"base","language":"en","task":"transcribe","wordTimestamps":"yes"})", "",
     "error: invalid args `wordTimestamps` for command `transcribe_audio_base64`: invalid type: string \"yes\", "
     "expected a boolean"},
    {"missing_task", "transcribe_audio_base64", R"({"audioBase64":"x","modelName":"base","language":"en"})", "",
     "error: invalid args `task` for command `transcribe_audio_base64`: command transcribe_audio_base64 missing "
     "required key task"},
    {"two_missing_names_first_read", "transcribe_local_file", R"({"modelName":"base","task":"transcribe"})", "",
     "error: invalid args `filePath` for command `transcribe_local_file`: command transcribe_local_file missing "
     "required key filePath"},
    {"device_index_as_number", "start_native_recording", R"({"deviceIndex":3})", "",
     "error: invalid args `deviceIndex` for command `start_native_recording`: invalid type: integer `3`, expected a "
     "string"},
    {"device_index_as_text", "start_native_recording", R"({"deviceIndex":"3"})", R"(start_native_recording("3"))",
     R"("Recording started")"},
    {"null_is_wrong_type", "start_native_recording", R"({"deviceIndex":null})", "",
     "error: invalid args `deviceIndex` for command `start_native_recording`: invalid type: null, expected a string"},
    {"bool_array_object_named", "stop_native_recording", R"({"modelName":true,"language":[],"task":{}})", "",
     "error: invalid args `modelName` for command `stop_native_recording`: invalid type: boolean `true`, expected a "
     "string"},
    {"array_named_as_sequence", "stop_native_recording", R"({"modelName":"base","language":[1],"task":{}})", "",
     "error: invalid args `language` for command `stop_native_recording`: invalid type: sequence, expected a string"},
    {"object_named_as_map", "stop_native_recording", R"({"modelName":"base","language":"en","task":{"a":1}})", "",
     "error: invalid args `task` for command `stop_native_recording`: invalid type: map, expected a string"},
    {"fraction_named", "transcribe_local_file", R"({"filePath":1.5})", "",
     "error: invalid args `filePath` for command `transcribe_local_file`: invalid type: floating point `1.5`, "
     "expected a string"},
    {"failure_passed_through", "stop_native_recording", R"({"modelName":"base","language":"en","task":"transcribe"})",
     R"(stop_native_recording("base","en","transcribe","0","1","0","0"))",
     "error: No active recording session path found."},
    {"stop_with_word_timestamps", "stop_native_recording",
     R"({"modelName":"base","language":"en","task":"transcribe","wordTimestamps":true})",
     R"(stop_native_recording("base","en","transcribe","1","1","0","0"))",
     "error: No active recording session path found."},
    {"rate_integer_accepted", "speak_text", R"({"text":"hi","language":"en","gender":"male","rate":1})",
     R"(speak_text("hi","en","male","1"))", "null"},
    {"rate_negative_fraction", "speak_text", R"({"text":"","language":"hi","gender":"","rate":-0.25})",
     R"(speak_text("","hi","","-0.25"))", "null"},
    {"rate_as_text_refused", "speak_text", R"({"text":"hi","language":"en","gender":"male","rate":"1.0"})", "",
     "error: invalid args `rate` for command `speak_text`: invalid type: string \"1.0\", expected f64"},
    {"rate_missing", "speak_text", R"({"text":"hi","language":"en","gender":"male"})", "",
     "error: invalid args `rate` for command `speak_text`: command speak_text missing required key rate"},
    {"extra_keys_ignored", "start_native_recording",
     R"({"deviceIndex":"default","state":{"recorder":1},"daemonState":null,"x":[1,2]})",
     R"(start_native_recording("default"))", R"("Recording started")"},
    {"no_args_command_ignores_args", "list_audio_devices", R"({"anything":1})", R"(list_audio_devices())", R"("")"},
    {"args_not_an_object", "check_tts_availability", R"(null)", R"(check_tts_availability())", "true"},
    {"nothing_is_null", "open_model_folder", R"({})", R"(open_model_folder())", "null"},
    {"live_start_args_in_order", "start_live_recording",
     R"({"task":"transcribe","deviceIndex":"1","language":"en","modelName":"tiny"})",
     R"(start_live_recording("1","tiny","en","transcribe","0","1"))", R"("Recording started")"},
    {"live_start_faster", "start_live_recording",
     R"({"deviceIndex":"1","modelName":"tiny","language":"en","task":"transcribe","fasterLessExact":true})",
     R"(start_live_recording("1","tiny","en","transcribe","1","1"))", R"("Recording started")"},
    {"stop_speak", "stop_speak", R"({})", R"(stop_speak())", "null"},
    {"folder_path_text", "get_model_folder_path", R"({})", R"(get_model_folder_path())", R"("/home/u/.cache/whisper")"},
    {"internal_operation_not_a_command", "get_whisper_dir", R"({})", "", "error: Command get_whisper_dir not found"},
    {"case_matters", "Speak_Text", R"({"text":"hi","language":"en","gender":"male","rate":1})", "",
     "error: Command Speak_Text not found"},
    {"empty_name", "", R"({})", "", "error: Command  not found"},
    {"save_text_reads_name_then_text", "save_text_file", R"({"text":"1\nhi","suggestedName":"talk.srt"})",
     R"(save_text_file("talk.srt","1\nhi"))", R"("/home/u/talk.srt")"},
    {"save_text_without_text", "save_text_file", R"({"suggestedName":"talk.srt"})", "",
     "error: invalid args `text` for command `save_text_file`: command save_text_file missing required key text"},
};

INSTANTIATE_TEST_SUITE_P(Bridge, DispatchTable, testing::ValuesIn(kDispatchCases),
                         [](const testing::TestParamInfo<DispatchCase>& row) { return std::string(row.param.label); });

// Optional keys are marked with a trailing "?".
TEST(Bridge, EveryCommandIsInTheTableWithItsKeysInReadingOrder) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"transcribe_audio_base64",
         {"audioBase64", "modelName", "language", "task", "wordTimestamps?", "loopGuard?", "fasterLessExact?", "vad?"}},
        {"transcribe_local_file",
         {"filePath", "modelName", "language", "task", "wordTimestamps?", "loopGuard?", "fasterLessExact?", "vad?"}},
        {"start_native_recording", {"deviceIndex"}},
        {"stop_native_recording",
         {"modelName", "language", "task", "wordTimestamps?", "loopGuard?", "fasterLessExact?", "vad?"}},
        {"list_audio_devices", {}},
        {"speak_text", {"text", "language", "gender", "rate"}},
        {"stop_speak", {}},
        {"check_tts_availability", {}},
        {"get_model_folder_path", {}},
        {"open_model_folder", {}},
        {"start_live_recording", {"deviceIndex", "modelName", "language", "task", "fasterLessExact?", "loopGuard?"}},
        {"cancel_transcription", {}},
        {"save_text_file", {"suggestedName", "text"}},
        {"choose_audio_files", {}},
        {"choose_model_file", {}},
        {"take_opened_files", {}},
        {"list_models", {}},
        {"download_model", {"modelName"}},
        {"cancel_download", {"modelName"}},
        {"delete_model", {"modelName"}},
        {"import_model", {"sourcePath"}},
        {"set_api_server", {"enabled"}},
        {"set_dictation_settings",
         {"modelName", "language", "task", "deviceIndex", "pressEnter?", "typeAtStop?", "paste?", "fasterLessExact?",
          "loopGuard?"}},
        {"dictation_status", {}},
        {"set_dictation_shortcut", {"shortcut", "mode"}},
        {"set_spelling_settings", {"vocabulary?", "replacements?"}},
        {"open_media", {"filePath"}},
        {"media_waveform", {"token", "buckets"}},
        {"convert_media", {"token"}},
        {"forget_media", {"filePath"}},
        {"keep_recording", {}},
    };
    for (const auto& [name, keys] : expected) {
        const CommandInfo* command = find_command(name);
        ASSERT_NE(command, nullptr) << name;
        std::vector<std::string> actual;
        for (const ArgSpec& spec : command->args) actual.push_back(std::string(spec.key) + (spec.optional ? "?" : ""));
        EXPECT_EQ(actual, keys) << name;
    }
    EXPECT_EQ(command_list().size(), expected.size());
}

// A cancel never waits behind the job it cancels, and only transcriptions wait to be cancelled.
TEST(Bridge, CancelRunsAtOnceAndOnlyTranscriptionsCanBeDroppedWhileWaiting) {
    for (const CommandInfo& command : command_list()) {
        const bool transcription = command.name.starts_with("transcribe_");
        EXPECT_EQ(command.cancellable, transcription) << command.name;
        EXPECT_EQ(command.lane == Lane::immediate, command.name == "cancel_transcription") << command.name;
    }
}

TEST(Bridge, RepliesEncodeTextsAsJsonStrings) {
    EXPECT_EQ(outcome_to_json(CommandOutcome::text("a \"quoted\"\nline")), R"("a \"quoted\"\nline")");
    EXPECT_EQ(outcome_to_json(CommandOutcome::boolean(false)), "false");
    // Bytes that are not UTF-8 never break the reply.
    EXPECT_EQ(outcome_to_json(CommandOutcome::text("\xff")), "\"\xef\xbf\xbd\"");
}

// What each command gives back, as the page's list prints it: null, boolean,
// string, or JSON text whose keys are listed ("?" marks an optional one).
std::string reply_description(const ReplyInfo& reply) {
    switch (reply.form) {
        case ReplyForm::nothing: return "null";
        case ReplyForm::boolean: return "boolean";
        case ReplyForm::text: return "string";
        case ReplyForm::json: break;
    }
    if (reply.json.kind == ArgKind::text_list) return "json string[]";
    std::string keys = "json {";
    for (const ArgSpec& key : reply.json.fields) {
        keys += ' ';
        keys += key.key;
        if (key.optional) keys += '?';
    }
    return keys + " }";
}

TEST(Bridge, EveryCommandDeclaresItsReply) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"transcribe_audio_base64", "json { text? language? error? segments? }"},
        {"transcribe_local_file", "json { text? language? error? segments? }"},
        {"start_native_recording", "string"},
        {"stop_native_recording", "json { text? language? error? segments? }"},
        {"list_audio_devices", "json { devices? error? }"},
        {"speak_text", "null"},
        {"stop_speak", "null"},
        {"check_tts_availability", "boolean"},
        {"get_model_folder_path", "string"},
        {"open_model_folder", "null"},
        {"start_live_recording", "string"},
        {"cancel_transcription", "null"},
        {"save_text_file", "string"},
        {"choose_audio_files", "json string[]"},
        {"choose_model_file", "string"},
        {"take_opened_files", "json string[]"},
        {"list_models", "json { folder freeBytes models }"},
        {"download_model", "null"},
        {"cancel_download", "null"},
        {"delete_model", "json { freedBytes }"},
        {"import_model", "json { fileName }"},
        {"set_api_server", "json { running address error }"},
        {"set_dictation_settings", "null"},
        {"dictation_status", "json { state backend shortcut shortcutMode }"},
        {"set_dictation_shortcut", "null"},
        {"set_spelling_settings", "json { kept dropped }"},
        {"open_media", "json { token url converted }"},
        {"media_waveform", "json { duration peaks }"},
        {"convert_media", "json { token url converted }"},
        {"forget_media", "null"},
        {"keep_recording", "string"},
    };
    for (const auto& [name, reply] : expected) {
        const CommandInfo* command = find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(reply_description(command->reply), reply) << name;
    }
    EXPECT_EQ(command_list().size(), expected.size());
}

// Nested lists of structs are described down to their last key, for the page's reader.
TEST(Bridge, ReplyShapesReachIntoListsOfStructs) {
    const CommandInfo* transcription = find_command("transcribe_local_file");
    ASSERT_NE(transcription, nullptr);
    const ArgSpec& segments = transcription->reply.json.fields.at(3);
    ASSERT_EQ(segments.kind, ArgKind::object_list);
    ASSERT_EQ(segments.fields.size(), 5u);
    EXPECT_EQ(segments.fields[3].key, "words");
    EXPECT_TRUE(segments.fields[3].optional);
    ASSERT_EQ(segments.fields[3].fields.size(), 4u);
    EXPECT_EQ(segments.fields[3].fields[3].key, "probability");
    EXPECT_EQ(segments.fields[3].fields[3].kind, ArgKind::number);
    // A struct of its own, not a list.
    EXPECT_EQ(segments.fields[4].key, "suspect");
    EXPECT_EQ(segments.fields[4].kind, ArgKind::object);
    EXPECT_TRUE(segments.fields[4].optional);
    ASSERT_EQ(segments.fields[4].fields.size(), 2u);
    EXPECT_EQ(segments.fields[4].fields[1].key, "action");

    const CommandInfo* devices = find_command("list_audio_devices");
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->reply.json.fields.at(0).fields.at(0).kind, ArgKind::integer);
}

struct EncodeCase {
    const char* label;
    CommandOutcome encoded;
    CommandOutcome expected;
};

class ReplyEncoding : public testing::TestWithParam<EncodeCase> {};

TEST_P(ReplyEncoding, ReachesThePageAs) { EXPECT_EQ(GetParam().encoded, GetParam().expected); }

const EncodeCase kEncodeCases[] = {
    {"nothing_is_null", encode_reply(CommandResult<void>{}), CommandOutcome::nothing()},
    {"failure_keeps_its_message", encode_reply(CommandResult<ModelList>(base::Error{"Error: no folder", 2})),
     CommandOutcome::failure("Error: no folder")},
    {"boolean", encode_reply(CommandResult<bool>(false)), CommandOutcome::boolean(false)},
    {"text_as_it_is", encode_reply(CommandResult<std::string>(std::string("{not json"))),
     CommandOutcome::text("{not json")},
    // Another program's text is a contract: spacing, key order and number spelling stay.
    {"json_text_byte_for_byte",
     encode_reply(CommandResult<TranscriptionReply>(TranscriptionReply{R"({"text": "hi", "language":"en","x":1.50})"})),
     CommandOutcome::text(R"({"text": "hi", "language":"en","x":1.50})")},
    {"empty_device_list_text_kept", encode_reply(CommandResult<DeviceListReply>(DeviceListReply{""})),
     CommandOutcome::text("")},
    {"struct_as_json_text", encode_reply(CommandResult<DeletedModel>(DeletedModel{.freed_bytes = 5070})),
     CommandOutcome::text(R"({"freedBytes":5070})")},
    {"path_list_as_json_array", encode_reply(CommandResult<PathList>(PathList{"/a b.mp3", "/c\"d.wav"})),
     CommandOutcome::text(R"(["/a b.mp3","/c\"d.wav"])")},
    {"no_paths", encode_reply(CommandResult<PathList>(PathList{})), CommandOutcome::text("[]")},
    {"nested_list_of_structs",
     encode_reply(CommandResult<ModelList>(ModelList{
         .folder = "/m",
         .free_bytes = 20,
         .models = {{.name = "tiny", .label = "Tiny", .size_bytes = 75572083, .installed = true, .own = false}}})),
     CommandOutcome::text(R"({"folder":"/m","freeBytes":20,"models":[{"downloading":false,"installed":true,)"
                          R"("label":"Tiny","multilingual":false,"name":"tiny","own":false,"partialBytes":0,)"
                          R"("present":false,"sizeBytes":75572083,"vocabularyMissing":false}]})")},
    {"invalid_utf8_repaired", encode_reply(CommandResult<ImportedModel>(ImportedModel{.file_name = "caf\xff.pt"})),
     CommandOutcome::text("{\"fileName\":\"caf\xef\xbf\xbd.pt\"}")},
};

INSTANTIATE_TEST_SUITE_P(Bridge, ReplyEncoding, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase>& row) { return std::string(row.param.label); });

TEST(Bridge, DescribesUnexpectedNumbers) {
    ArgValue value;
    value.kind = ArgValue::Kind::number;
    value.number = -7;
    EXPECT_EQ(describe_unexpected(value), "integer `-7`");
    value.number = std::nan("");
    EXPECT_EQ(describe_unexpected(value), "floating point `nan`");
}

}  // namespace
}  // namespace lumaro
