// The app's server for other programs, with the real lumaro-whisper: it listens on the loopback
// with the app's model folder, answers once started, is one server however often it is switched
// on, and is gone when switched off or let go; a start that fails says why.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_server/api_server.h"
#include "lumaro/base/child_process.h"
#include "lumaro/testing_support.h"

namespace lumaro {
namespace {

using testing_support::TempDir;

// curl's body, or nothing when it could not connect.
std::optional<std::string> get(const std::string& url) {
    base::Result<base::ProcessOutput> ran = base::run_process({"curl", "-s", "--fail", url});
    if (!ran || !ran->succeeded()) return std::nullopt;
    return ran->out;
}

class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override { testing_support::write_file(models_.path() / "tiny.pt", "not read until asked for"); }
    TempDir models_;
};

TEST_F(ApiServerTest, ServesTheModelFolderOnTheLoopbackUntilSwitchedOff) {
    ApiServer server(LUMARO_WHISPER_BIN, models_.path(), 0);
    const ApiServerStatus on = server.set(true);
    ASSERT_TRUE(on.running) << on.error;
    EXPECT_EQ(on.error, "");
    ASSERT_EQ(on.address.rfind("http://127.0.0.1:", 0), 0u) << on.address;
    EXPECT_EQ(get(on.address + "/health"), R"({"status":"ok"})");
    const std::optional<std::string> models = get(on.address + "/v1/models");
    ASSERT_TRUE(models);
    EXPECT_NE(models->find(R"("id":"tiny")"), std::string::npos) << *models;

    const ApiServerStatus again = server.set(true);
    EXPECT_TRUE(again.running);
    EXPECT_EQ(again.address, on.address) << "switched on twice, it is still the one server";

    const ApiServerStatus off = server.set(false);
    EXPECT_FALSE(off.running);
    EXPECT_EQ(off.address, "");
    EXPECT_EQ(get(on.address + "/health"), std::nullopt) << "the server ended";
}

TEST_F(ApiServerTest, EndsWithTheApp) {
    std::string address;
    {
        ApiServer server(LUMARO_WHISPER_BIN, models_.path(), 0);
        address = server.set(true).address;
        ASSERT_TRUE(get(address + "/health"));
    }
    EXPECT_EQ(get(address + "/health"), std::nullopt);
}

TEST_F(ApiServerTest, AStartThatFailsSaysWhy) {
    ApiServer first(LUMARO_WHISPER_BIN, models_.path(), 0);
    const ApiServerStatus running = first.set(true);
    ASSERT_TRUE(running.running) << running.error;
    const int port = std::stoi(running.address.substr(running.address.rfind(':') + 1));

    struct Case {
        const char* name;
        std::string program;
        int port;
        const char* says;
    };
    for (const Case& c : {Case{"port taken", LUMARO_WHISPER_BIN, port, "cannot listen on 127.0.0.1 port"},
                          Case{"no engine", "/nonexistent/lumaro-whisper", 0, "Could not start /nonexistent"}}) {
        ApiServer second(c.program, models_.path(), c.port);
        const ApiServerStatus failed = second.set(true);
        EXPECT_FALSE(failed.running) << c.name;
        EXPECT_NE(failed.error.find(c.says), std::string::npos) << c.name << ": " << failed.error;
    }
    EXPECT_TRUE(get(running.address + "/health")) << "the first server is untouched";
}

}  // namespace
}  // namespace lumaro
