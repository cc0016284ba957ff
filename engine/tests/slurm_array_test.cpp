// The job array script on a real Slurm: a controller, one node and a munge daemon of the test's own
// (private key, socket, ports and state folder), a 2-task array over 4 short WAVs, then the same
// array again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "lumaro/base/child_process.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/testing_support.h"

namespace {

namespace fs = std::filesystem;
using lumaro::base::ChildProcess;
using lumaro::testing_support::read_file;
using lumaro::testing_support::write_file;
using nlohmann::json;

// A daemon the test started, stopped as Slurm's own tools stop it (SIGTERM) and reaped; killed if
// it does not go within 20 s.
class Daemon {
public:
    // name_ copies the program before the body moves it into the spawn options. A failed spawn
    // does not throw: it leaves child_ empty, so started() is false and stop() has nothing to do.
    Daemon(std::string program, std::vector<std::string> args, const fs::path& log) : name_(program) {
        // Its log file has all it says; describe() shows it when the test fails.
        auto child = ChildProcess::spawn({.program = std::move(program),
                                          .args = std::move(args),
                                          .in = lumaro::base::Stdio::null,
                                          .out = lumaro::base::Stdio::null,
                                          .err = lumaro::base::Stdio::null});
        if (child) child_.emplace(std::move(*child));
        log_ = log;
    }
    ~Daemon() { stop(); }
    // With copying deleted there is no move either, so a Daemon is built in place with emplace()
    // in the optionals of the fixture, and one object alone is responsible for the process.
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool started() const { return child_.has_value(); }
    bool running() { return child_ && !child_->has_exited(); }
    std::string describe() const { return name_ + " (log " + log_.string() + "): " + read_file(log_); }

    // May be called more than once: TearDown() stops each daemon in order and the destructor calls
    // this again, finding child_ empty.
    void stop() {
        if (!child_) return;
        if (!child_->has_exited()) {
            ::kill(child_->pid(), SIGTERM);
            // 2000 turns of 10 ms make up the 20 s, and the loop ends early once the process has
            // gone. wait() comes after the kill so that no zombie is left.
            for (int i = 0; i < 2000 && !child_->has_exited(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            child_->kill_hard();
        }
        (void)child_->wait();
        child_.reset();
    }

private:
    std::string name_;
    fs::path log_;
    std::optional<ChildProcess> child_;
};

// A port nothing listens on now, for a daemon to take.
int free_port() {
    // The zeroed address asks for port 0, which makes the kernel pick a free one, and
    // getsockname() reads back which. The socket closes on return, leaving the port for the daemon
    // to bind. The result is -1 if either call fails.
    const lumaro::base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// The buffer is zeroed and its last byte is never offered to gethostname(), so the name is
// terminated even if it is cut. "node7.example" gives "node7", and a name without a dot is
// returned whole, since find() then gives npos.
std::string short_host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host(name);
    return host.substr(0, host.find('.'));
}

// The reports hold one JSON value per line. Blank lines are passed over, and a line that is not
// valid JSON throws and so fails the test.
std::vector<json> report_lines(const fs::path& file) {
    std::vector<json> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

class SlurmArrayTest : public testing::Test {
protected:
    // Builds a private cluster in dependency order: folders and key, configuration, munged, then
    // the controller and the node, and returns once the node can take jobs. If it fails or skips
    // partway, gtest leaves out the test body but still runs TearDown().
    void SetUp() override {
        LUMARO_REQUIRE_FIXTURES();
        // CI runs as root with Slurm and munge installed: there a missing piece fails instead of skipping.
        const bool under_ci = std::getenv("CI") != nullptr;
        // Holds the first reason found. The later checks look only while it is empty, so the
        // message names one missing piece.
        std::string missing;
        if (::geteuid() != 0) missing = "not root (slurmd runs jobs as root here)";
        for (const char* tool : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged", "/usr/bin/sbatch"})
            if (missing.empty() && !fs::exists(tool))
                missing = std::string(tool) + " is not installed (slurm-wlm, munge)";
        if (!missing.empty()) {
            if (under_ci) FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        // munged wants its socket's folder open to everyone and its key readable by itself alone.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        for (const char* sub : {"munge", "socket", "state", "spool", "log", "models", "out", "reports"})
            fs::create_directories(dir_ / sub);
        // The folder is closed to others before the key is written into it, so the key is not
        // readable in the moment before its own permissions are set.
        fs::permissions(dir_ / "munge", fs::perms::owner_all);
        std::random_device random;
        std::string key;
        for (int i = 0; i < 1024; ++i) key.push_back(static_cast<char>(random() & 0xff));
        write_file(dir_ / "munge" / "munge.key", key);
        fs::permissions(dir_ / "munge" / "munge.key", fs::perms::owner_read | fs::perms::owner_write);
        // The jobs get this folder as --model_dir, so the tokenizer file has to be there before
        // they start.
        fs::copy_file(lumaro::whisper::test::assets_dir() / "gpt2.tiktoken", dir_ / "models" / "gpt2.tiktoken");

        // This path goes both into the configuration and to munged. The two must agree, or the
        // Slurm programs look for munge in the wrong place.
        const fs::path socket = dir_ / "socket" / "munge.socket";
        const std::string host = short_host_name();
        std::ostringstream conf;
        // "lumaronode" has to be the same in the node line, the partition line and the -N option
        // of slurmd, while NodeHostname carries the real host name. Two CPUs, handed out singly by
        // CR_CPU, leave room for both one-CPU tasks at once. config_overrides makes Slurm go by
        // the CPU count written here even if the machine has fewer.
        conf << "ClusterName=lumaro\n"
             << "SlurmctldHost=" << host << "(127.0.0.1)\n"
             << "SlurmctldPort=" << free_port() << "\n"
             << "SlurmdPort=" << free_port() << "\n"
             << "SlurmUser=root\nSlurmdUser=root\n"
             << "AuthType=auth/munge\nCredType=cred/munge\n"
             << "AuthInfo=socket=" << socket.string() << "\n"
             << "StateSaveLocation=" << (dir_ / "state").string() << "\n"
             << "SlurmdSpoolDir=" << (dir_ / "spool").string() << "\n"
             << "SlurmctldPidFile=" << (dir_ / "slurmctld.pid").string() << "\n"
             << "SlurmdPidFile=" << (dir_ / "slurmd.pid").string() << "\n"
             << "SlurmctldLogFile=" << (dir_ / "log" / "slurmctld.log").string() << "\n"
             << "SlurmdLogFile=" << (dir_ / "log" / "slurmd.log").string()
             << "\n"
             // No cgroups, accounting or mail: nothing on the host beyond the test's own folder.
             << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
             << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
             << "JobCompType=jobcomp/none\nMpiDefault=none\nMailProg=/bin/true\n"
             << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
             << "ReturnToService=2\nSlurmdParameters=config_overrides\n"
             << "NodeName=lumaronode NodeHostname=" << host << " NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN\n"
             << "PartitionName=batch Nodes=lumaronode Default=YES MaxTime=INFINITE State=UP\n";
        conf_ = dir_ / "slurm.conf";
        write_file(conf_, conf.str());
        // For sinfo and sbatch here, and through sbatch for the jobs.
        conf_env_.emplace("SLURM_CONF", conf_.string());

        // --foreground here, and -D for the two Slurm daemons, stop them from detaching. The
        // spawned process is then the daemon itself, and stop() signals the right pid.
        munged_.emplace("/usr/sbin/munged",
                        std::vector<std::string>{"--foreground", "--socket=" + socket.string(),
                                                 "--key-file=" + (dir_ / "munge" / "munge.key").string(),
                                                 "--log-file=" + (dir_ / "log" / "munged.log").string(),
                                                 "--pid-file=" + (dir_ / "munge" / "munged.pid").string(),
                                                 "--seed-file=" + (dir_ / "munge" / "munged.seed").string()},
                        dir_ / "log" / "munged.log");
        // The Slurm daemons authenticate through this socket, so they are started only once it
        // exists.
        ASSERT_TRUE(wait_for([&] { return fs::exists(socket); })) << munged_->describe();
        slurmctld_.emplace("/usr/sbin/slurmctld", std::vector<std::string>{"-D", "-f", conf_.string()},
                           dir_ / "log" / "slurmctld.log");
        slurmd_.emplace("/usr/sbin/slurmd", std::vector<std::string>{"-D", "-f", conf_.string(), "-N", "lumaronode"},
                        dir_ / "log" / "slurmd.log");
        // An idle node means that the controller answers and that slurmd has registered with it.
        // While the controller is still starting, sinfo can fail, which counts as not ready yet
        // and is tried again.
        ASSERT_TRUE(wait_for([&] {
            const auto sinfo = lumaro::base::run_process({"sinfo", "-h", "-N", "-o", "%T"});
            return sinfo && sinfo->out.find("idle") != std::string::npos;
        })) << slurmctld_->describe()
            << slurmd_->describe();
    }

    void TearDown() override {
        // The node before the controller, and munge last: each needs the next to shut down cleanly.
        if (slurmd_) slurmd_->stop();
        // The checks are needed because SetUp() can stop before it has created all three daemons.
        if (slurmctld_) slurmctld_->stop();
        if (munged_) munged_->stop();
    }

    // Polls until ready() holds, for at most a minute: a stuck daemon fails the test, not the suite.
    static bool wait_for(const std::function<bool()>& ready) {
        // 600 tries with 100 ms between them.
        for (int i = 0; i < 600; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The 2-task array over the manifest, waited for; sbatch's exit status is the array's.
    int submit_array(const fs::path& manifest) {
        // sbatch takes the options before the script path for itself and hands those after it to
        // the script. --wait holds the call until both tasks have ended, so outputs and reports
        // can be read straight afterwards. %a becomes the task number, giving the task-0.log and
        // task-1.log read below.
        const auto sbatch = lumaro::base::run_process(
            {"sbatch", "--wait", "--array=0-1", "--cpus-per-task=1",
             "--output=" + (dir_ / "log" / "task-%a.log").string(), LUMARO_SLURM_SCRIPT, "--model",
             lumaro::whisper::test::checkpoint_path("mini-en").string(), "--model_dir", (dir_ / "models").string(),
             "--temperature_increment_on_fallback", "None", "--manifest", manifest.string(), "--output_dir",
             (dir_ / "out").string()});
        // -1 means that sbatch could not be run at all, as distinct from an exit status of the
        // array.
        if (!sbatch) return -1;
        // Both task logs go into a non-fatal failure, so the exit code is still returned and the
        // caller decides whether to go on.
        if (!sbatch->succeeded())
            ADD_FAILURE() << sbatch->err << read_file(dir_ / "log" / "task-0.log")
                          << read_file(dir_ / "log" / "task-1.log");
        return sbatch->exit_code;
    }

    // Every report line of both tasks, by path.
    std::map<std::string, std::vector<std::string>> statuses() {
        // A file handled by both tasks, or twice by one, gets two entries under its path, so
        // comparing with a list of one status also proves that it was handled once. The test reads
        // the same report files after each submission without deleting them, so it relies on a new
        // run replacing the old lines.
        std::map<std::string, std::vector<std::string>> by_path;
        for (const char* task : {"shard-0-of-2.jsonl", "shard-1-of-2.jsonl"}) {
            const std::vector<json> lines = report_lines(dir_ / "reports" / task);
            // Both tasks must have had work. If each took the whole list or one took it all, the
            // array's task number would not be reaching the script.
            EXPECT_FALSE(lines.empty()) << task << " did nothing: the shards were not taken from the array";
            for (const json& line : lines) by_path[line["path"].get<std::string>()].push_back(line["status"]);
        }
        return by_path;
    }

    // The order of these members matters. dir_ refers into temp_, so temp_ comes first.
    // Destruction runs backwards: slurmd, slurmctld and munged go before SLURM_CONF is restored
    // and the folder disappears.
    lumaro::testing_support::TempDir temp_;
    const fs::path& dir_ = temp_.path();
    fs::path conf_;
    std::optional<lumaro::testing_support::ScopedEnv> conf_env_;
    std::optional<Daemon> munged_, slurmctld_, slurmd_;
};

TEST_F(SlurmArrayTest, ArrayWritesEveryOutputOnceAndItsResubmissionSkipsAll) {
    // These reach the jobs through the environment that sbatch passes on, not through its
    // arguments, so they must be set before the first submission and stay set for the second.
    const lumaro::testing_support::ScopedEnv binary("LUMARO_WHISPER", LUMARO_WHISPER_BIN);
    const lumaro::testing_support::ScopedEnv reports("LUMARO_REPORT_DIR", (dir_ / "reports").string());
    std::vector<std::string> wavs;
    std::string list;
    for (const char* clip : {"jfk", "espeak_en_a", "espeak_en_a_22k", "long_a"}) {
        wavs.push_back((lumaro::whisper::test::fixtures_dir() / "inputs" / (std::string(clip) + ".wav")).string());
        list += wavs.back() + "\n";
    }
    write_file(dir_ / "list.txt", list);

    ASSERT_EQ(submit_array(dir_ / "list.txt"), 0);
    std::map<std::string, std::vector<std::string>> first = statuses();
    ASSERT_EQ(first.size(), wavs.size());
    // first[wav] adds an empty list for a path that was never reported, which then shows up as a
    // mismatch naming the file.
    for (const std::string& wav : wavs) EXPECT_EQ(first[wav], std::vector<std::string>{"done"}) << wav;
    std::set<std::string> outputs;
    std::map<std::string, fs::file_time_type> times;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
        // Times are kept for every entry, including names that begin with a dot. Those names are
        // left out of the outputs compared below.
        times[e.path().string()] = e.last_write_time();
        if (e.path().filename().string()[0] != '.') outputs.insert(e.path().filename().string());
    }
    // Four clips in four formats make 16 names. Comparing whole sets catches an unexpected extra
    // file as well as a missing one.
    std::set<std::string> want;
    for (const char* clip : {"jfk", "espeak_en_a", "espeak_en_a_22k", "long_a"})
        for (const char* format : {"txt", "vtt", "srt", "json"}) want.insert(std::string(clip) + "." + format);
    EXPECT_EQ(outputs, want);

    // The same list goes in again with the first run's outputs still in place, so each file should
    // be found finished.
    ASSERT_EQ(submit_array(dir_ / "list.txt"), 0);
    std::map<std::string, std::vector<std::string>> second = statuses();
    ASSERT_EQ(second.size(), wavs.size());
    for (const std::string& wav : wavs) EXPECT_EQ(second[wav], std::vector<std::string>{"skipped"}) << wav;
    // A "skipped" status alone would not show that the files were left alone. Equal write times
    // do, and a file that had vanished would make last_write_time() throw.
    for (const auto& [path, time] : times) EXPECT_EQ(fs::last_write_time(path), time) << path;
}

}  // namespace
