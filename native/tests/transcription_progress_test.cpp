// A transcription call's progress, segments and cancelling, over fake daemons
// (cancellable_daemon.sh) and a recording event sink.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_queue.h"
#include "lumaro/testing_support.h"
#include "transcription/commands.h"
#include "transcription/daemon_state.h"
#include "transcription/job_progress.h"
#include "transcription_test_support.h"

namespace lumaro {
namespace {

using testing_support::fake_daemon;
using testing_support::fake_model_folder;
using testing_support::RecordedEvents;
using testing_support::text_of;
using Json = nlohmann::json;

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new testing_support::IgnoreSigpipe);

TranscribeFileRequest file_request(const std::string& path) {
    return {.file_path = path, .model_name = "tiny", .language = "auto", .task = "transcribe"};
}

// Events of one name, as JSON details.
std::vector<Json> details(const RecordedEvents& events, const std::string& name) {
    std::vector<Json> out;
    for (const auto& sent : events.sent())
        if (sent.name == name) out.push_back(Json::parse(sent.detail_json));
    return out;
}

// --- JobProgress, on a clock the test moves

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    void advance_ms(int ms) { now += std::chrono::milliseconds(ms); }
    JobProgress::Clock clock() {
        return [this] { return now; };
    }
};

TEST(JobProgress, EveryEventCarriesTheJobAndDoneNeverDecreases) {
    RecordedEvents events;
    FakeClock clock;
    JobProgress job(events, "job-7", "/home/me/talk.mp3", clock.clock());
    job.on_progress({"loading", 0, 0});
    clock.advance_ms(1000);
    job.on_progress({"transcribing", 0, 120});
    clock.advance_ms(2000);
    job.on_progress({"transcribing", 30, 120});
    job.on_segment({0.5, 4.25, " Hello."});
    clock.advance_ms(2000);
    job.on_progress({"transcribing", 20, 120});  // a daemon that went back: the page never sees it
    clock.advance_ms(2000);
    job.on_progress({"transcribing", 120, 120});

    const std::vector<Json> progress = details(events, "progress");
    ASSERT_EQ(progress.size(), 5u);
    const double expected_done[] = {0, 0, 30, 30, 120};
    // Time left from the pace of the phase: 30 s of audio in 2 s, then in 4 s, 90 s to go.
    const double expected_eta[] = {-1, -1, 6000, 12000, 0};
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["job"], "job-7");
        EXPECT_EQ(progress[i]["file"], "/home/me/talk.mp3");
        EXPECT_EQ(progress[i]["done"].get<double>(), expected_done[i]) << i;
        EXPECT_DOUBLE_EQ(progress[i]["etaMs"].get<double>(), expected_eta[i]) << i;
    }
    EXPECT_EQ(progress[0]["phase"], "loading");
    EXPECT_EQ(progress[4]["phase"], "transcribing");
    EXPECT_EQ(progress[4]["total"].get<double>(), 120);
    EXPECT_EQ(progress[4]["elapsedMs"].get<double>(), 7000);
    EXPECT_EQ(details(events, "segment"),
              std::vector<Json>{Json::parse(R"({"job":"job-7","start":0.5,"end":4.25,"text":" Hello."})")});
}

TEST(JobProgress, TimeLeftCountsTheLastPartWindowAsAWholeOne) {
    RecordedEvents events;
    FakeClock clock;
    JobProgress job(events, "job-2", "", clock.clock());
    job.on_progress({"transcribing", 0, 130});
    const struct {
        double done;
        double eta_ms;
    } steps[] = {
        // 30 s a window, 2 s each: 100 s left is four windows (the last holds 10 s), not 3.33.
        {30, 8000}, {60, 6000}, {90, 4000}, {120, 2000}, {130, 0},
    };
    for (const auto& step : steps) {
        clock.advance_ms(2000);
        job.on_progress({"transcribing", step.done, 130});
        EXPECT_DOUBLE_EQ(details(events, "progress").back()["etaMs"].get<double>(), step.eta_ms) << step.done;
    }
}

TEST(JobProgress, SendsAtMostTenProgressEventsASecondButAlwaysPhaseChangesAndTheEnd) {
    RecordedEvents events;
    FakeClock clock;
    JobProgress job(events, "job-1", "", clock.clock());
    job.on_progress({"downloading", 0, 100});  // sent: a new phase
    for (int percent = 1; percent <= 100; ++percent) {
        clock.advance_ms(7);
        job.on_progress({"downloading", static_cast<double>(percent), 100});
    }
    job.on_progress({"loading", 0, 0});  // sent: a new phase
    job.on_progress({"transcribing", 0, 60});
    const std::vector<Json> progress = details(events, "progress");
    // 700 ms of percentages: the first, one each 105 ms (6), and the last, 70 ms after the one before.
    const double sent_at[] = {0, 105, 210, 315, 420, 525, 630, 700, 700, 700};
    const double sent_done[] = {0, 15, 30, 45, 60, 75, 90, 100, 0, 0};
    ASSERT_EQ(progress.size(), std::size(sent_at)) << events.sent().size();
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]["elapsedMs"].get<double>(), sent_at[i]) << i;
        EXPECT_EQ(progress[i]["done"].get<double>(), sent_done[i]) << i;
    }
    EXPECT_EQ(progress[8]["phase"], "loading");
    EXPECT_EQ(progress[9]["phase"], "transcribing");
}

// --- daemon lines to events

TEST(TranscriptionEvents, DaemonLinesBecomeEventsOfOneJobPerCall) {
    DaemonState daemon(fake_daemon("cancellable_daemon.sh"), fake_model_folder());
    RecordedEvents events;
    DaemonTranscriber transcriber(daemon, events);
    EXPECT_EQ(text_of(encode_reply(transcriber.transcribe_user_file(file_request("/quick")))),
              R"({"text":"Hello there."})");
    EXPECT_EQ(text_of(encode_reply(transcriber.transcribe_file(file_request("/quick")))), R"({"text":"Hello there."})");

    const std::vector<Json> progress = details(events, "progress");
    const std::vector<Json> segments = details(events, "segment");
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(progress.size(), 6u);
    const std::string first_job = segments[0]["job"], second_job = segments[1]["job"];
    EXPECT_NE(first_job, second_job);
    for (size_t i = 0; i < progress.size(); ++i) {
        const bool first = i < 3;
        EXPECT_EQ(progress[i]["job"], first ? first_job : second_job) << i;
        // The user's own file is named; the app's own temporary file is not.
        EXPECT_EQ(progress[i]["file"], first ? "/quick" : "") << i;
    }
    EXPECT_EQ(progress[0]["phase"], "loading");
    EXPECT_EQ(progress[2]["done"], 4.0);
    EXPECT_EQ(progress[2]["total"], 4.0);
    EXPECT_EQ(segments[0]["text"], " Hello there.");
    EXPECT_EQ(segments[0]["end"], 2.5);
}

// --- cancelling

// Cancels from the exchanging thread as soon as the line of `kind` arrives.
CommandOutcome transcribe_and_cancel_on(DaemonState& daemon, const std::string& path, daemon::LineKind kind) {
    return [&] {
        auto line = daemon::encode_request(daemon_request(file_request(path), daemon::Request::Source::file, {}));
        auto reply = daemon.exchange(line.value(), [&](const daemon::Line& seen) {
            if (seen.kind == kind) daemon.cancel();
        });
        return reply ? CommandOutcome::text(reply.value()) : CommandOutcome::failure(reply.error().message);
    }();
}

TEST(TranscriptionCancel, ADaemonThatAnswersIsKeptForTheNextCall) {
    DaemonState daemon(fake_daemon("cancellable_daemon.sh"), fake_model_folder());
    EXPECT_EQ(transcribe_and_cancel_on(daemon, "/long", daemon::LineKind::segment),
              CommandOutcome::failure("Transcription cancelled"));
    const auto pid = daemon.daemon_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(testing_support::transcribe_file(daemon, file_request("/quick")),
              CommandOutcome::text(R"({"text":"Hello there."})"));
    EXPECT_EQ(daemon.daemon_pid(), pid) << "the daemon, and so its model, stays";
}

TEST(TranscriptionCancel, ADaemonThatDoesNotAnswerIsKilledAndReplaced) {
    DaemonState daemon(fake_daemon("cancellable_daemon.sh"), fake_model_folder());
    EXPECT_EQ(transcribe_and_cancel_on(daemon, "/deaf", daemon::LineKind::progress),
              CommandOutcome::failure("Transcription cancelled"));
    EXPECT_FALSE(daemon.daemon_pid().has_value());
    EXPECT_EQ(testing_support::transcribe_file(daemon, file_request("/quick")),
              CommandOutcome::text(R"({"text":"Hello there."})"));
}

TEST(TranscriptionCancel, ACancelWithNothingRunningChangesNothing) {
    DaemonState daemon(fake_daemon("cancellable_daemon.sh"), fake_model_folder());
    daemon.cancel();
    EXPECT_EQ(testing_support::transcribe_file(daemon, file_request("/quick")),
              CommandOutcome::text(R"({"text":"Hello there."})"));
    daemon.cancel();
    EXPECT_EQ(testing_support::transcribe_file(daemon, file_request("/quick")),
              CommandOutcome::text(R"({"text":"Hello there."})"));
}

// The command as the bridge runs it: the running call and every waiting one fail, nothing else does.
TEST(TranscriptionCancel, TheCommandFailsTheRunningAndTheQueuedCallsAtOnce) {
    DaemonState daemon(fake_daemon("cancellable_daemon.sh"), fake_model_folder());
    RecordedEvents events;
    DaemonTranscriber transcriber(daemon, events);
    RecordingState recording(daemon.paths());
    std::vector<CommandOutcome> outcomes(4, CommandOutcome::nothing());
    std::mutex outcomes_mutex;
    {
        CommandQueue lane;
        AppServices app{recording, transcriber, daemon.paths(), events, &lane};
        const auto record = [&](size_t i, CommandOutcome outcome) {
            std::lock_guard lock(outcomes_mutex);
            outcomes[i] = std::move(outcome);
        };
        lane.push(
            [&] { record(0, encode_reply(handle(app, file_request("/long")))); });  // not cancellable: runs to its end
        for (size_t i = 1; i <= 2; ++i) {
            lane.push([&, i] { record(i, encode_reply(handle(app, file_request("/quick")))); },
                      [&, i](const std::string& reason) { record(i, CommandOutcome::failure(reason)); });
        }
        // Once the first call is running (its segment has arrived), cancel.
        while (details(events, "segment").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(encode_reply(handle(app, CancelTranscriptionRequest{})), CommandOutcome::nothing());
        lane.push([&] { record(3, encode_reply(handle(app, file_request("/quick")))); });
    }  // the lane's destructor runs what is left
    EXPECT_EQ(outcomes[0], CommandOutcome::failure("Transcription cancelled"));
    EXPECT_EQ(outcomes[1], CommandOutcome::failure("Transcription cancelled"));
    EXPECT_EQ(outcomes[2], CommandOutcome::failure("Transcription cancelled"));
    EXPECT_EQ(outcomes[3], CommandOutcome::text(R"({"text":"Hello there."})")) << "a call after the cancel runs";
}

TEST(CommandQueueDrop, DropsOnlyDroppableJobsThatHaveNotStarted) {
    std::vector<std::string> log;
    std::mutex log_mutex;
    const auto note = [&](std::string what) {
        std::lock_guard lock(log_mutex);
        log.push_back(std::move(what));
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    {
        CommandQueue queue;
        queue.push(
            [&] {
                started.set_value();
                released.wait();
                note("ran first");
            },
            [&](const std::string&) { note("dropped first"); });
        started.get_future().wait();
        queue.push([&] { note("ran keeper"); });
        queue.push([&] { note("ran second"); }, [&](const std::string& why) { note("dropped second: " + why); });
        EXPECT_EQ(queue.drop_queued("gone"), 1u);
        EXPECT_EQ(queue.drop_queued("again"), 0u);
        release.set_value();
    }
    EXPECT_EQ(log, (std::vector<std::string>{"dropped second: gone", "ran first", "ran keeper"}));
}

}  // namespace
}  // namespace lumaro
