// A dictation over the real recording session (a fake recorder script), with
// a transcriber whose live text the test speaks and a typist that records.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "dictation/dictation.h"
#include "dictation/dictation_progress.h"
#include "dictation/commands.h"
#include "dictation/dictation_settings.h"
#include "dictation/dictation_shortcut.h"
#include "capture/commands.h"
#include "handler_test_support.h"
#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::row_name;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);
const fs::path kFixtures = fs::path(LUMARO_NATIVE_FIXTURES) / "capture";
const fs::path kSystemPython = "/usr/bin/python3";

struct ProgressRow {
    const char* name;
    std::string separator;
    std::vector<std::string> committed;  // in the order the decoder commits
    std::string final_text;
    std::vector<std::string> pieces;  // what is typed, the final rest last
    std::string text;
};

class Progress : public ::testing::TestWithParam<ProgressRow> {};

TEST_P(Progress, TypesEachWordOnceAndTheRestAtTheEnd) {
    const ProgressRow& row = GetParam();
    DictationProgress progress(row.separator);
    std::vector<std::string> pieces;
    for (const std::string& committed : row.committed)
        if (std::string piece = progress.next(committed); !piece.empty()) pieces.push_back(piece);
    if (std::string piece = progress.rest(row.final_text); !piece.empty()) pieces.push_back(piece);
    EXPECT_EQ(pieces, row.pieces);
    EXPECT_EQ(progress.text(), row.text);
}

const ProgressRow kProgressRows[] = {
    {"growing_words_then_the_tail",
     "",
     {"Hello", "Hello world", "Hello world"},
     " Hello world, and you.",
     {"Hello", " world", ", and you."},
     "Hello world, and you."},
    {"a_second_dictation_into_the_same_field",
     " ",
     {"Grüße"},
     "Grüße नमस्ते 🙂",
     {" Grüße", " नमस्ते 🙂"},
     "Grüße नमस्ते 🙂"},
    {"nothing_committed_everything_at_the_end",
     "",
     {},
     "  Ü é नमस्ते 🙂 ",
     {"Ü é नमस्ते 🙂"},
     "Ü é नमस्ते 🙂"},
    {"a_revised_committed_word_is_not_typed_again",
     "",
     {"I scream"},
     "Ice cream for you",
     {"I scream", " for you"},
     "I scream for you"},
    {"silence", " ", {""}, "", {}, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, Progress, ::testing::ValuesIn(kProgressRows), row_name<ProgressRow>);

// Types into a list of calls; refuses to begin, or to type from the Nth piece, when told.
class RecordingTypist final : public Typist {
public:
    std::vector<std::string> calls;
    std::optional<std::string> refuse_begin;
    size_t fail_from_piece = SIZE_MAX;
    uint64_t window = 7;

    std::string_view name() const override { return "recording"; }
    base::Result<void> begin() override {
        if (refuse_begin) return base::Error{*refuse_begin};
        calls.push_back("begin");
        return {};
    }
    base::Result<void> type(std::string_view text) override {
        if (++pieces_ >= fail_from_piece) return base::Error{"No window has the keyboard focus."};
        calls.push_back("type " + std::string(text));
        return {};
    }
    base::Result<void> end(bool press_enter) override {
        calls.push_back(press_enter ? "end enter" : "end");
        return {};
    }
    base::Result<void> press_paste() override {
        calls.push_back("paste key");
        if (refuse_paste) return base::Error{"No window has the keyboard focus."};
        if (on_paste) on_paste();
        return {};
    }
    uint64_t target() const override { return window; }
    bool refuse_paste = false;
    std::function<void()> on_paste;  // what the focused window does with the paste key

private:
    size_t pieces_ = 0;
};

// Live text that the test speaks; the final reply is what `final_text` holds at the stop.
class SpokenTranscriber final : public Transcriber {
public:
    LiveTextSink speak;
    std::string final_text;
    TranscribeFileRequest asked;

    CommandResult<TranscriptionReply> transcribe_file(TranscribeFileRequest) override {
        return base::Error{"the live reply was expected"};
    }
    std::unique_ptr<LiveTranscription> start_live(TranscribeFileRequest request, LiveTextSink on_text) override {
        asked = std::move(request);
        speak = std::move(on_text);
        return std::make_unique<Live>(*this);
    }
    void commit(const std::string& committed) { speak(LiveTextEvent{.committed = committed, .tail = "…"}); }

private:
    struct Live final : LiveTranscription {
        explicit Live(SpokenTranscriber& owner) : owner_(owner) {}
        CommandResult<TranscriptionReply> finish() override {
            return TranscriptionReply{json{{"text", owner_.final_text}, {"language", "en"}}.dump()};
        }
        SpokenTranscriber& owner_;
    };
};

class DictationSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kSystemPython)) GTEST_SKIP() << kSystemPython << " is needed to run the fake recorder";
        fs::create_directories(dir_.path() / "env");
        fs::create_directories(dir_.path() / "tmp");
        fs::create_symlink(kSystemPython, dir_.path() / "env" / "python");
        testing_support::test_events().clear();
    }

    std::vector<json> dictation_events() const {
        std::vector<json> found;
        for (const auto& event : testing_support::test_events().sent())
            if (event.name == "dictation") found.push_back(json::parse(event.detail_json));
        return found;
    }

    DictationSettings settings_{.model_name = "tiny", .language = "hi", .task = "transcribe"};
    TempDir dir_;
    ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
    ScriptPaths paths_{(dir_.path() / "env" / "python").string(), "", (kFixtures / "fake_recorder.py").string()};
    RecordingState recording_{paths_};
    SpokenTranscriber transcriber_;
    AppServices app_{recording_, transcriber_, paths_, testing_support::test_events()};
    RecordingTypist typist_;
    Dictation dictation_{app_, typist_};
};

TEST_F(DictationSession, TypesCommittedWordsAsTheyComeAndTheTailAtTheStop) {
    EXPECT_EQ(json::parse(dictation_.status_json()), (json{{"state", "idle"}, {"backend", "recording"}}));
    ASSERT_TRUE(dictation_.start(settings_));
    EXPECT_EQ(dictation_.state(), DictationState::listening);
    EXPECT_TRUE(recording_.recording());
    EXPECT_EQ(transcriber_.asked.model_name, "tiny");
    EXPECT_EQ(transcriber_.asked.language, "hi");
    EXPECT_FALSE(transcriber_.asked.faster_less_exact);
    EXPECT_EQ(transcriber_.asked.file_path, (dir_.path() / "tmp" / "talvik_native_mic.wav").string());
    transcriber_.commit("Grüße");
    transcriber_.commit("Grüße नमस्ते");
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "type Grüße", "type  नमस्ते"}));

    transcriber_.final_text = " Grüße नमस्ते 🙂";
    base::Result<DictationResult> done = dictation_.stop();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->text, "Grüße नमस्ते 🙂");
    EXPECT_FALSE(done->typing_failed);
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "type Grüße", "type  नमस्ते", "type  🙂", "end"}));
    EXPECT_FALSE(recording_.recording());
    EXPECT_EQ(dictation_.state(), DictationState::idle);
    EXPECT_EQ(dictation_events(), (std::vector<json>{{{"text", "Grüße नमस्ते 🙂"}, {"error", ""}}}));
}

TEST_F(DictationSession, TypedAtTheStopTheWordsWaitForIt) {
    settings_.type_at_stop = true;
    ASSERT_TRUE(dictation_.start(settings_));
    transcriber_.commit("held keys");
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin"}));
    transcriber_.final_text = "held keys meet no typing";
    base::Result<DictationResult> done = dictation_.stop();
    ASSERT_TRUE(done);
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "type held keys meet no typing", "end"}));
}

TEST_F(DictationSession, TheFasterSwitchReachesTheLiveTranscription) {
    settings_.faster_less_exact = true;
    ASSERT_TRUE(dictation_.start(settings_));
    EXPECT_TRUE(transcriber_.asked.faster_less_exact);
    transcriber_.final_text = "quick";
    ASSERT_TRUE(dictation_.stop());
}

TEST_F(DictationSession, ASecondDictationIntoTheSameWindowStartsWithASpace) {
    for (const uint64_t window : {7, 7, 9}) {
        typist_.window = window;
        typist_.calls.clear();
        ASSERT_TRUE(dictation_.start(settings_));
        transcriber_.final_text = "words";
        ASSERT_TRUE(dictation_.stop());
        EXPECT_EQ(typist_.calls[1], window == 7 && dictation_events().size() == 2 ? "type  words" : "type words")
            << "window " << window << ", dictation " << dictation_events().size();
    }
}

TEST_F(DictationSession, CancelTypesNothingMoreAndLogsNothing) {
    ASSERT_TRUE(dictation_.start(settings_));
    EXPECT_TRUE(dictation_.cancel());
    EXPECT_FALSE(recording_.recording());
    transcriber_.commit("too late");
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(dictation_.state(), DictationState::idle);
    EXPECT_TRUE(dictation_events().empty());
    EXPECT_FALSE(dictation_.cancel());
    const base::Result<DictationResult> stopped = dictation_.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "No dictation is running.");
}

TEST_F(DictationSession, AfterACancelTheNextCaptureStartsFromTheStandbyToo) {
    recording_.enable_standby();
    recording_.prepare_standby();
    const fs::path log = dir_.path() / "tmp" / "talvik_native_mic.wav.log";
    const auto recorders = [&] {
        std::vector<std::string> via;
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (const json event = json::parse(line); event["event"] == "started") via.push_back(event["via"]);
        return via;
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(dictation_.start(settings_));
        ASSERT_TRUE(dictation_.cancel());
    }
    EXPECT_EQ(recorders(), (std::vector<std::string>{"standby", "standby"}));
}

TEST_F(DictationSession, TextThatCouldNotBeTypedStillReachesTheLogWithTheReason) {
    typist_.fail_from_piece = 2;  // the target closed after the first piece
    ASSERT_TRUE(dictation_.start(settings_));
    transcriber_.commit("one");
    transcriber_.commit("one two");
    transcriber_.final_text = "one two three";
    base::Result<DictationResult> done = dictation_.stop();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->text, "one two three");
    EXPECT_EQ(done->typing_failed, "No window has the keyboard focus.");
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "type one", "end"}));
    EXPECT_EQ(dictation_events(),
              (std::vector<json>{{{"text", "one two three"}, {"error", "No window has the keyboard focus."}}}));
}

TEST_F(DictationSession, NoFocusToTypeIntoMeansNoRecording) {
    typist_.refuse_begin = "The keyboard focus is on Lumaro Rorev's own window, which dictation never types into.";
    const base::Result<void> started = dictation_.start(settings_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, *typist_.refuse_begin);
    EXPECT_FALSE(recording_.recording());
    EXPECT_FALSE(recording_.wav_path());
    EXPECT_EQ(dictation_.state(), DictationState::idle);
}

TEST_F(DictationSession, EnterIsPressedOnlyWhenAskedAndAfterSomeText) {
    settings_.press_enter = true;
    for (const char* said : {"send this", ""}) {
        typist_.calls.clear();
        ASSERT_TRUE(dictation_.start(settings_));
        transcriber_.final_text = said;
        ASSERT_TRUE(dictation_.stop());
        EXPECT_EQ(typist_.calls.back(), *said != '\0' ? "end enter" : "end") << "said: " << said;
    }
}

TEST_F(DictationSession, ASecondStartWhileListeningIsRefused) {
    ASSERT_TRUE(dictation_.start(settings_));
    const base::Result<void> again = dictation_.start(settings_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "A dictation is already running.");
    EXPECT_EQ(json::parse(dictation_.status_json())["state"], "listening");
    EXPECT_TRUE(dictation_.cancel());
}

TEST_F(DictationSession, TheWindowsRecordIsRefusedWhileDictationHoldsTheMicrophone) {
    ASSERT_TRUE(dictation_.start(settings_));
    const CommandResult<std::string> record = handle(app_, StartRecordingRequest{});
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message, kDictationHoldsRecording);
    const CommandResult<TranscriptionReply> stop = handle(app_, StopRecordingRequest{});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, kDictationHoldsRecording);
    // The dictation's recorder was left alone: its words still come and are typed.
    EXPECT_TRUE(recording_.recording());
    transcriber_.final_text = "still mine";
    base::Result<DictationResult> done = dictation_.stop();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->text, "still mine");
    // And once it is over, Record works again.
    EXPECT_TRUE(handle(app_, StartRecordingRequest{}));
    recording_.kill_recorder();
    // Whichever ends it: a cancelled dictation lets go of the microphone as well.
    ASSERT_TRUE(dictation_.start(settings_));
    ASSERT_TRUE(dictation_.cancel());
    EXPECT_TRUE(handle(app_, StartRecordingRequest{}));
    recording_.kill_recorder();
}

// Says what the indicator and the notifications would be told.
class SeenObserver final : public DictationObserver {
public:
    std::vector<std::string> seen;
    void listening() override { seen.push_back("listening"); }
    void level(double rms_db) override { seen.push_back("level " + std::to_string(static_cast<int>(rms_db))); }
    void finished(const DictationResult& result, std::string_view backend) override {
        seen.push_back("finished " + result.text + " by " + std::string(backend));
    }
    void failed(const std::string& reason) override { seen.push_back("failed " + reason); }
    void cancelled() override { seen.push_back("cancelled"); }
};

// A transcriber the window's file holds: anything asked of it fails the test.
class BusyTranscriber final : public Transcriber {
public:
    CommandResult<TranscriptionReply> transcribe_file(TranscribeFileRequest) override {
        ADD_FAILURE() << "the dictation asked the window's transcriber";
        return base::Error{"busy"};
    }
    std::unique_ptr<LiveTranscription> start_live(TranscribeFileRequest, LiveTextSink) override {
        ADD_FAILURE() << "the dictation asked the window's transcriber";
        return nullptr;
    }
};

TEST_F(DictationSession, ItsOwnTranscriberAndObserverSeeItFromStartToEnd) {
    BusyTranscriber windows;
    AppServices app{recording_, windows, paths_, testing_support::test_events()};
    SeenObserver observer;
    Dictation dictation(app, typist_, {.transcriber = &transcriber_, .observer = &observer});
    settings_.device_index = "levels";
    ASSERT_TRUE(dictation.start(settings_));
    transcriber_.commit("own");
    transcriber_.final_text = "own engine";
    const auto page_levels = [] {
        size_t levels = 0;
        for (const auto& event : testing_support::test_events().sent()) levels += event.name == "input-level";
        return levels;
    };
    // The recorder's reader passes its four good LEVEL lines on while it listens.
    for (int waited = 0; page_levels() < 4 && waited < 1000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    base::Result<DictationResult> done = dictation.stop();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "type own", "type  engine", "end"}));
    // The levels come on the recorder's own thread, so possibly before the start has returned.
    std::vector<std::string> levels;
    std::erase_if(observer.seen, [&](const std::string& seen) {
        if (!seen.starts_with("level ")) return false;
        levels.push_back(seen);
        return true;
    });
    EXPECT_EQ(levels, (std::vector<std::string>{"level -20", "level -120", "level -120", "level -6"}));
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"listening", "finished own engine by recording"}));
    // Levels still reach the page's meter.
    EXPECT_EQ(page_levels(), 4u);

    observer.seen.clear();
    typist_.refuse_begin = "No window has the keyboard focus.";
    EXPECT_FALSE(dictation.start(settings_));
    typist_.refuse_begin.reset();
    ASSERT_TRUE(dictation.start(settings_));
    ASSERT_TRUE(dictation.cancel());
    std::erase_if(observer.seen, [](const std::string& seen) { return seen.starts_with("level "); });
    EXPECT_EQ(observer.seen,
              (std::vector<std::string>{"failed No window has the keyboard focus.", "listening", "cancelled"}));
}

// A clipboard with the user's own contents on it, and a window that reads it at the paste key.
class HeldClipboard final : public Clipboard {
public:
    ClipboardContents held{{{.target = "image/png", .type = "image/png", .format = 8, .bytes = "\x89PNG"}}};
    std::vector<std::string> calls;
    bool read = false;

    base::Result<void> set_text(std::string text) override { return offer_text(std::move(text)); }
    base::Result<ClipboardContents> contents() override {
        calls.push_back("save");
        return held;
    }
    base::Result<void> restore(ClipboardContents contents) override {
        calls.push_back("restore " + contents.forms.at(0).target);
        held = std::move(contents);
        return {};
    }
    base::Result<void> offer_text(std::string text) override {
        calls.push_back("offer " + text);
        held = {{{.target = "UTF8_STRING", .type = "UTF8_STRING", .format = 8, .bytes = std::move(text)}}};
        read = false;
        return {};
    }
    bool wait_until_read(std::chrono::milliseconds) override { return read; }
};

struct PasteRow {
    const char* name;
    bool window_reads;   // the focused window takes the paste
    bool paste_refused;  // the paste key cannot be pressed
    std::vector<std::string> clipboard_calls;
    std::vector<std::string> typist_calls;
    std::optional<std::string> typing_failed;
    std::string left_on_clipboard;  // the first form's target afterwards
};

class PasteMode : public DictationSession, public ::testing::WithParamInterface<PasteRow> {};

TEST_P(PasteMode, PastesAtTheStopAndPutsTheUsersClipboardBack) {
    const PasteRow& row = GetParam();
    HeldClipboard clipboard;
    typist_.refuse_paste = row.paste_refused;
    typist_.on_paste = [&] { clipboard.read = row.window_reads; };
    Dictation dictation(app_, typist_, {.transcriber = &transcriber_, .clipboard = &clipboard});
    settings_.paste = true;
    settings_.press_enter = true;
    ASSERT_TRUE(dictation.start(settings_));
    transcriber_.commit("Grüße");  // nothing goes in word by word
    transcriber_.final_text = "Grüße 🙂";
    base::Result<DictationResult> done = dictation.stop();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->text, "Grüße 🙂");
    EXPECT_EQ(done->typing_failed, row.typing_failed);
    EXPECT_EQ(clipboard.calls, row.clipboard_calls);
    EXPECT_EQ(typist_.calls, row.typist_calls);
    EXPECT_EQ(clipboard.held.forms.at(0).target, row.left_on_clipboard);
}

const PasteRow kPasteRows[] = {
    {"read_then_put_back",
     true,
     false,
     {"save", "offer Grüße 🙂", "restore image/png"},
     {"begin", "paste key", "end enter"},
     std::nullopt,
     "image/png"},
    {"never_read_so_the_dictation_stays_on_the_clipboard",
     false,
     false,
     {"save", "offer Grüße 🙂"},
     {"begin", "paste key", "end"},
     std::string("The window did not take the paste. ") + kOnClipboardNotice + ".",
     "UTF8_STRING"},
    {"no_paste_key_so_the_clipboard_is_put_back",
     false,
     true,
     {"save", "offer Grüße 🙂", "restore image/png"},
     {"begin", "paste key", "end"},
     "No window has the keyboard focus.",
     "image/png"},
};
INSTANTIATE_TEST_SUITE_P(Rows, PasteMode, ::testing::ValuesIn(kPasteRows), row_name<PasteRow>);

TEST_F(DictationSession, PasteModeOffTypesAndLeavesTheClipboardAlone) {
    HeldClipboard clipboard;
    Dictation dictation(app_, typist_, {.transcriber = &transcriber_, .clipboard = &clipboard});
    ASSERT_TRUE(dictation.start(settings_));
    transcriber_.final_text = "typed";
    ASSERT_TRUE(dictation.stop());
    EXPECT_EQ(typist_.calls, (std::vector<std::string>{"begin", "type typed", "end"}));
    EXPECT_TRUE(clipboard.calls.empty());
}

TEST(DictationSettingsStore, KeepsThePagesChoicesAcrossRuns) {
    TempDir dir;
    const fs::path file = dir.path() / "config" / "dictation.json";
    EXPECT_EQ(DictationSettingsStore(file).get().model_name, "base");
    DictationSettingsStore(file).set(
        {.model_name = "small", .language = "mr", .task = "translate", .device_index = "3", .press_enter = true});
    const DictationSettings kept = DictationSettingsStore(file).get();
    EXPECT_EQ(kept.model_name, "small");
    EXPECT_EQ(kept.language, "mr");
    EXPECT_EQ(kept.task, "translate");
    EXPECT_EQ(kept.device_index, "3");
    EXPECT_TRUE(kept.press_enter);

    testing_support::write_file(file, "not json");
    EXPECT_EQ(DictationSettingsStore(file).get().model_name, "base");
}

struct DictationSettingsRow {
    const char* name;
    const char* args;  // beside the model, language, task and device every caller sends
    bool press_enter;
    bool type_at_stop;
    bool paste = false;
    bool faster_less_exact = false;
    bool loop_guard = true;
};

class DictationSettingsCommand : public ::testing::TestWithParam<DictationSettingsRow> {};

// Each switch lands in its own member, all survive a restart, and a caller
// that sends none of the keys gets their defaults without touching the shortcut.
TEST_P(DictationSettingsCommand, KeepsTheTypingSwitchesAcrossRuns) {
    TempDir dir;
    const fs::path file = dir.path() / "dictation.json";
    {
        const ScriptPaths none;
        RecordingState recording(none);
        testing_support::NoTranscriber transcriber;
        DictationSettingsStore settings(file);
        settings.set({.press_enter = !GetParam().press_enter,
                      .type_at_stop = !GetParam().type_at_stop,
                      .paste = !GetParam().paste,
                      .loop_guard = !GetParam().loop_guard,
                      .shortcut = "Super+F9",
                      .shortcut_mode = "hold"});
        AppServices app{recording, transcriber, none, testing_support::test_events()};
        app.dictation_settings = &settings;
        json args = json::parse(GetParam().args);
        args.update({{"modelName", "small"}, {"language", "mr"}, {"task", "translate"}, {"deviceIndex", "3"}});
        EXPECT_EQ(run_command(app, "set_dictation_settings", args_from_json(args)), CommandOutcome::nothing());
    }
    const DictationSettings kept = DictationSettingsStore(file).get();
    EXPECT_EQ(kept.press_enter, GetParam().press_enter);
    EXPECT_EQ(kept.type_at_stop, GetParam().type_at_stop);
    EXPECT_EQ(kept.paste, GetParam().paste);
    EXPECT_EQ(kept.faster_less_exact, GetParam().faster_less_exact);
    EXPECT_EQ(kept.loop_guard, GetParam().loop_guard);
    EXPECT_EQ(kept.model_name, "small");
    EXPECT_EQ(kept.device_index, "3");
    EXPECT_EQ(kept.shortcut, "Super+F9");
    EXPECT_EQ(kept.shortcut_mode, "hold");
}

const DictationSettingsRow kDictationSettingsRows[] = {
    {"an_older_caller_sends_neither", "{}", false, false},
    {"enter_only", R"({"pressEnter": true})", true, false},
    {"at_stop_only", R"({"typeAtStop": true})", false, true},
    {"both_on", R"({"pressEnter": true, "typeAtStop": true})", true, true},
    {"both_off", R"({"pressEnter": false, "typeAtStop": false})", false, false},
    {"paste_only", R"({"paste": true})", false, false, true},
    {"all_on", R"({"pressEnter": true, "typeAtStop": true, "paste": true})", true, true, true},
    {"faster_only", R"({"fasterLessExact": true})", false, false, false, true},
    {"guard_off", R"({"loopGuard": false})", false, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, DictationSettingsCommand, ::testing::ValuesIn(kDictationSettingsRows),
                         row_name<DictationSettingsRow>);

struct ShortcutRow {
    const char* name;
    TypingEnvironment environment;
    const char* shortcut;
    const char* mode;
    const char* failure;
};

class ShortcutCommand : public ::testing::TestWithParam<ShortcutRow> {};

// Grabbing itself is tried in the window tests, on an X server of their own.
TEST_P(ShortcutCommand, RefusesWhatCannotBeGrabbedAndKeepsTheOldOne) {
    TempDir dir;
    const ScriptPaths none;
    RecordingState recording(none);
    testing_support::NoTranscriber transcriber;
    RecordingTypist typist;
    DictationSettingsStore settings(dir.path() / "dictation.json");
    settings.set({.shortcut = "Super+F9", .shortcut_mode = "hold"});
    DictationShortcut shortcut(GetParam().environment, {});
    AppServices app{recording, transcriber, none, testing_support::test_events()};
    Dictation dictation(app, typist);
    app.dictation = &dictation;
    app.dictation_settings = &settings;
    app.dictation_shortcut = &shortcut;

    const CommandOutcome outcome =
        encode_reply(handle(app, SetDictationShortcutRequest{GetParam().shortcut, GetParam().mode}));
    const CommandOutcome answer = encode_reply(handle(app, DictationStatusRequest{}));
    const auto* text = std::get_if<std::string>(&answer.value());
    ASSERT_NE(text, nullptr);
    const json status = json::parse(*text);
    if (*GetParam().failure == '\0') {
        EXPECT_EQ(outcome, CommandOutcome::nothing());
        EXPECT_EQ(status["shortcut"], GetParam().shortcut);
    } else {
        EXPECT_EQ(outcome, CommandOutcome::failure(GetParam().failure));
        EXPECT_EQ(status["shortcut"], "Super+F9");
        EXPECT_EQ(status["shortcutMode"], "hold");
    }
    EXPECT_EQ(status["state"], "idle");
}

const ShortcutRow kShortcutRows[] = {
    {"none_at_all_is_always_possible", {.wayland_display = "wayland-0"}, "", "toggle", ""},
    {"not_a_shortcut",
     {},
     "Ctrl+",
     "toggle",
     "\"Ctrl+\" is not a shortcut: name modifiers and one key, as Ctrl+Alt+D."},
    {"an_unknown_mode", {}, "Ctrl+Alt+D", "twice", "The shortcut's mode is \"toggle\" or \"hold\", not \"twice\"."},
    {"wayland_without_the_portal",
     {.display = ":0", .wayland_display = "wayland-0", .session_bus = "unix:path=/nonexistent/bus"},
     "Ctrl+Alt+D",
     "hold",
     "A global shortcut needs X11 or the desktop portal's GlobalShortcuts, which this desktop does not offer: "
     "bind `lumaro-voice --dictate toggle` in the desktop's settings."},
    {"a_display_that_cannot_be_opened",
     {.display = ":65533"},
     "Ctrl+Alt+D",
     "hold",
     "The dictation shortcut needs an X display."},
};

INSTANTIATE_TEST_SUITE_P(Rows, ShortcutCommand, ::testing::ValuesIn(kShortcutRows), row_name<ShortcutRow>);

}  // namespace
}  // namespace lumaro
