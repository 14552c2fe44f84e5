// The tool against what a careless or hostile user hands it: output paths
// that are precious files, links, devices or the same file twice; lines
// without end; signals while it waits for input or sits in a long library
// call; a standard output that fails. Each case is judged by the exit
// status, by what the command said on the stream it is about, and by what it
// left on disk.
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using lumenio::testing::Result;
using lumenio::testing::slurp;

Result tool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{LUMENIO_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return lumenio::testing::spawn(
        {.argv = argv, .in = lumenio::testing::Stdin::Text, .input = input});
}

/// A directory of its own for one case, removed with everything in it.
class Scratch {
  public:
    Scratch() {
        std::string dir = "/tmp/lumenio-hostile-XXXXXX";
        EXPECT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() {
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    [[nodiscard]] std::string operator/(const std::string& name) const { return dir_ / name; }
    /// The names in the directory, sorted.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            all.push_back(entry.path().filename().string());
        }
        std::sort(all.begin(), all.end());
        return all;
    }

  private:
    fs::path dir_;
};

std::string joined(const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& n : names) {
        all += n + " ";
    }
    return all;
}

// ---- trace --vcd/--svg: nothing lost -----------------------------------------

/// True when this machine has no physical memory device, so a trace of a
/// card window without --sim cannot reach (or disturb) anything.
bool noMemoryAccess() {
    return access("/dev/mem", F_OK) != 0;
}

struct TraceFileCase {
    const char* name;
    /// Makes the files of the case; returns the trace's arguments.
    std::function<std::vector<std::string>(const Scratch&)> setUp;
    int status;
    const char* says; ///< on stderr
    /// What must hold afterwards.
    std::function<void(const Scratch&)> check;
    bool needsUnreachable = false;
    friend void PrintTo(const TraceFileCase& row, std::ostream* out) { *out << row.name; }
};

void expectContents(const std::string& path, const std::string& text) {
    EXPECT_EQ(slurp(path), text) << path;
}

std::vector<TraceFileCase> traceFileCases() {
    return {
        {"PreciousFileKeptOnAnUnreachableInterface",
         [](const Scratch& s) {
             std::ofstream(s / "precious.txt") << "precious\n";
             return std::vector<std::string>{"trace", "DMXSENSE", "--port",
                                             "0xD00", "--svg",    s / "precious.txt"};
         },
         1, "cannot be reached",
         [](const Scratch& s) {
             expectContents(s / "precious.txt", "precious\n");
             EXPECT_EQ(joined(s.names()), "precious.txt ") << "a temporary file was left";
         },
         true},
        {"LinkKeptAndItsTargetUntouchedOnAnUnreachableInterface",
         [](const Scratch& s) {
             std::ofstream(s / "target.txt") << "target\n";
             fs::create_symlink(s / "target.txt", s / "link.vcd");
             return std::vector<std::string>{"trace", "DMXSENSE", "--port",
                                             "0xD00", "--svg",    s / "link.vcd"};
         },
         1, "cannot be reached",
         [](const Scratch& s) {
             EXPECT_TRUE(fs::is_symlink(s / "link.vcd"));
             expectContents(s / "target.txt", "target\n");
             EXPECT_EQ(joined(s.names()), "link.vcd target.txt ");
         },
         true},
        {"DeviceRefused",
         [](const Scratch& s) {
             fs::create_symlink("/dev/null", s / "null");
             return std::vector<std::string>{"trace", "DMXSEND", "--sim", "--vcd", s / "null"};
         },
         2, "lumenio: --vcd ",
         [](const Scratch& s) {
             struct stat st {};
             ASSERT_EQ(stat("/dev/null", &st), 0) << "/dev/null is gone";
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_TRUE(fs::is_symlink(s / "null"));
             EXPECT_EQ(joined(s.names()), "null ");
         }},
        {"FifoRefused",
         [](const Scratch& s) {
             EXPECT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0);
             return std::vector<std::string>{"trace", "DMXSEND", "--sim", "--svg", s / "fifo"};
         },
         2, "lumenio: --svg ",
         [](const Scratch& s) {
             EXPECT_TRUE(fs::is_fifo(s / "fifo"));
             EXPECT_EQ(joined(s.names()), "fifo ");
         }},
        {"DirectoryRefused",
         [](const Scratch& s) {
             fs::create_directory(s / "dir");
             return std::vector<std::string>{"trace", "DMXSEND", "--sim", "--svg", s / "dir"};
         },
         2, "it is a directory",
         [](const Scratch& s) {
             EXPECT_TRUE(fs::is_directory(s / "dir"));
             EXPECT_EQ(joined(s.names()), "dir ");
         }},
        {"SameFileTwiceRefused",
         [](const Scratch& s) {
             std::ofstream(s / "both") << "both\n";
             return std::vector<std::string>{"trace",    "DMXSEND", "--sim",   "--vcd",
                                             s / "both", "--svg",   s / "both"};
         },
         2, "the same file",
         [](const Scratch& s) {
             expectContents(s / "both", "both\n");
             EXPECT_EQ(joined(s.names()), "both ");
         }},
        {"SameFileThroughALinkRefused",
         [](const Scratch& s) {
             fs::create_symlink(s / "new.out", s / "link");
             return std::vector<std::string>{"trace",    "DMXSEND", "--sim",      "--vcd",
                                             s / "link", "--svg",   s / "new.out"};
         },
         2, "the same file", [](const Scratch& s) { EXPECT_EQ(joined(s.names()), "link "); }},
        {"SuccessReplacesTheFileWhole",
         [](const Scratch& s) {
             std::ofstream(s / "wave.vcd") << "old\n";
             std::ofstream(s / "target.svg") << "old\n";
             fs::create_symlink(s / "target.svg", s / "link.svg");
             return std::vector<std::string>{"trace",        "DMXSEND", "--sim",       "--vcd",
                                             s / "wave.vcd", "--svg",   s / "link.svg"};
         },
         0, "",
         [](const Scratch& s) {
             const std::string vcd = slurp(s / "wave.vcd");
             EXPECT_EQ(vcd.rfind("$version lumenio", 0), 0U) << vcd.substr(0, 80);
             EXPECT_TRUE(fs::is_symlink(s / "link.svg")) << "the link was replaced";
             const std::string svg = slurp(s / "target.svg");
             EXPECT_NE(svg.find("<svg"), std::string::npos) << svg.substr(0, 80);
             EXPECT_EQ(joined(s.names()), "link.svg target.svg wave.vcd ");
         }},
    };
}

class TraceFiles : public testing::TestWithParam<TraceFileCase> {};

TEST_P(TraceFiles, NothingLostNothingLeft) {
    const TraceFileCase& c = GetParam();
    if (c.needsUnreachable && !noMemoryAccess()) {
        GTEST_SKIP() << "this machine has /dev/mem: not tracing a real card window";
    }
    const Scratch scratch;
    const std::vector<std::string> args = c.setUp(scratch);
    const Result r = tool(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status == 2) {
        EXPECT_EQ(r.out, "") << "a refused trace ran";
    }
    c.check(scratch);
}

INSTANTIATE_TEST_SUITE_P(Hostile, TraceFiles, testing::ValuesIn(traceFileCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// A file replaced on success is a new file put in place by a rename: one
// that holds the old inode open still reads the old contents.
TEST(TraceFilesAtomic, OldContentsStayReadableThroughAnOpenDescriptor) {
    const Scratch s;
    std::ofstream(s / "wave.vcd") << "old\n";
    std::ifstream held(s / "wave.vcd");
    const Result r = tool({"trace", "DMXSEND", "--sim", "--vcd", s / "wave.vcd"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string line;
    std::getline(held, line);
    EXPECT_EQ(line, "old") << "the file was rewritten in place";
    EXPECT_EQ(slurp(s / "wave.vcd").rfind("$version lumenio", 0), 0U);
}

// ---- send: lines bounded, a file checked whole, a pipe as it comes ------------

/// The tool in a shell pipeline: `producer | lumenio ARGS`, for standard
/// input that is a pipe.
Result piped(const std::string& producer, const std::string& args) {
    return lumenio::testing::spawn(
        {.argv = {"/bin/sh", "-c", producer + " | " + LUMENIO_TOOL_PATH + " " + args},
         .in = lumenio::testing::Stdin::Null});
}

struct SendLineCase {
    const char* name;
    std::function<Result(const Scratch&)> run;
    int status;
    const char* says;   ///< on stderr ("" for none)
    const char* prints; ///< on stdout ("" for nothing at all)
    friend void PrintTo(const SendLineCase& row, std::ostream* out) { *out << row.name; }
};

std::vector<SendLineCase> sendLineCases() {
    return {
        {"OverlongLineOnStandardInputRefusedByItsNumber",
         [](const Scratch&) {
             return tool({"send", "--sim", "0x378", "-"},
                         "1=10\n" + std::string(70000, '1') + "\n1=20\n");
         },
         2, "line 2: longer than 64 KiB", ""},
        {"EndlessLineOfZeroBytesRefusedAtOnce",
         [](const Scratch&) {
             return tool({"send", "--sim", "0x378", "--file", "/dev/zero"});
         },
         2, "line 1: longer than 64 KiB", ""},
        {"EndlessLineFromAPipeRefusedAtOnce",
         [](const Scratch&) { return piped("head -c 10000000 /dev/zero", "send --sim 0x378 -"); },
         2, "line 1: longer than 64 KiB", ""}, // the first line is read before any hardware
        {"LongLineWithinTheLimitIsOneFrame",
         [](const Scratch&) {
             return tool({"send", "--sim", "0x378", "-"}, "1=10" + std::string(60000, ' ') +
                                                              ",2=20 # " + std::string(4000, 'c') +
                                                              "\n");
         },
         0, "", "1 frame of 512 channels"},
        {"BadLineOfARegularFileSendsNothing",
         [](const Scratch& s) {
             std::ofstream(s / "frames") << "1=10\n1=20\n# fine so far\n1=300\n";
             return tool({"send", "--sim", "0x378", "--file", s / "frames"});
         },
         2, "line 4: '1=300'", ""},
        {"BadLineFromAPipeEndsWithTheSummary",
         [](const Scratch&) {
             return piped(R"(printf '1=10\n1=20\n1=300\n1=40\n')",
                          "send --sim 0x378 --rate 1000 -");
         },
         2, "line 3: '1=300': level 300 is out of range 0-255; stopped after 2 frames",
         "2 frames of 512 channels"},
    };
}

class SendLines : public testing::TestWithParam<SendLineCase> {};

TEST_P(SendLines, StatusAndWhatWasSent) {
    const SendLineCase& c = GetParam();
    const Scratch scratch;
    const Result r = c.run(scratch);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (std::string(c.says).empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("lumenio: ", 0), 0U) << r.err;
    }
    if (std::string(c.prints).empty()) {
        EXPECT_EQ(r.out, "") << "frames went out before the bad line was found";
    } else {
        EXPECT_NE(r.out.find(c.prints), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, SendLines, testing::ValuesIn(sendLineCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- a running tool: signals, terminals, standard output that fails ------------

/// The tool started in the background; stdout and stderr to files unless
/// a terminal is given for them.
class Child {
  public:
    struct Streams {
        std::string in = "/dev/null"; ///< a path, unless `terminal` takes stdin
        int terminal = -1;            ///< a pty's slave for stdin and stderr
        bool terminalIn = true;       ///< the terminal for stdin (else `in`)
        bool terminalOut = false;     ///< the terminal for stdout too
        bool fullOut = false;         ///< stdout on /dev/full
    };
    Child(const Scratch& scratch, const std::vector<std::string>& args, const Streams& streams)
        : outPath_(scratch / "child.out"), errPath_(scratch / "child.err") {
        std::vector<std::string> argv{LUMENIO_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv = lumenio::testing::pointers(argv);
        posix_spawn_file_actions_t actions;
        (void)posix_spawn_file_actions_init(&actions);
        if (streams.terminal >= 0) {
            if (streams.terminalIn) {
                (void)posix_spawn_file_actions_adddup2(&actions, streams.terminal, 0);
            } else {
                (void)posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY,
                                                       0);
            }
            (void)posix_spawn_file_actions_adddup2(&actions, streams.terminal, 2);
        } else {
            (void)posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(),
                                                   O_RDONLY | O_NONBLOCK, 0);
            (void)posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (streams.terminalOut) {
            (void)posix_spawn_file_actions_adddup2(&actions, streams.terminal, 1);
        } else {
            (void)posix_spawn_file_actions_addopen(&actions, 1,
                                                   streams.fullOut ? "/dev/full" : outPath_.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // A process group of its own, whose parent (this test) is in another
        // group of the same session: the group is not orphaned, so a stop
        // signal stops it however the test itself was started (the kernel
        // discards a job-control stop aimed at an orphaned group).
        posix_spawnattr_t attributes;
        (void)posix_spawnattr_init(&attributes);
        (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        (void)posix_spawnattr_setpgroup(&attributes, 0);
        EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, &attributes, cargv.data(), environ), 0);
        (void)posix_spawnattr_destroy(&attributes);
        (void)posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    void signal(int number) const { (void)kill(pid_, number); }
    /// The exit status, or 128 + the signal that ended it.
    int finish() {
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    /// As finish(), but a process that has not ended within `bound` is
    /// killed, and the status is then -1.
    int finishWithin(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended != pid_) {
            return -1; // the destructor kills it
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    /// Waits until the process has stopped (not ended); false once `bound`
    /// has passed, or when it stopped by another signal than `signal`.
    [[nodiscard]] bool stoppedWithin(std::chrono::milliseconds bound, int signal) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        int status = 0;
        pid_t waited = 0;
        while ((waited = waitpid(pid_, &status, WUNTRACED | WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return waited == pid_ && WIFSTOPPED(status) && WSTOPSIG(status) == signal;
    }
    [[nodiscard]] std::string out() const { return slurp(outPath_); }
    [[nodiscard]] std::string err() const { return slurp(errPath_); }
    /// Waits until `file` (out() or err()) shows `text`; false after a long
    /// while or once the process has ended.
    template <class Read> [[nodiscard]] bool waitFor(Read read, const std::string& text) const {
        for (int i = 0; i < 3000; ++i) {
            if (read().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    /// Waits until the process sleeps (blocked in a call) with `ticks` of
    /// CPU time used at least: it has got as far as a wait, or is inside a
    /// long computation.
    [[nodiscard]] bool waitUntil(char state, long ticks = 0) const {
        for (int i = 0; i < 3000; ++i) {
            std::istringstream stat(slurp("/proc/" + std::to_string(pid_) + "/stat"));
            std::string field;
            std::vector<std::string> fields;
            while (stat >> field) {
                fields.push_back(field);
            }
            // pid (comm) state ... utime is field 14; comm has no spaces here.
            if (fields.size() > 14 && fields[2][0] == state && std::stol(fields[13]) >= ticks) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
};

/// Longest a running tool is waited for, at any one step of a case: one
/// that does not answer by then is taken as hung, and the case fails.
constexpr std::chrono::seconds kBound(10);

/// Reads the terminal's side of `master` until `text` has appeared (true),
/// the other side is gone or nothing more came within `bound` (false).
bool readTerminal(int master, std::string& seen, const std::string& text,
                  std::chrono::milliseconds bound = kBound) {
    std::array<char, 4096> buffer{};
    const auto until = std::chrono::steady_clock::now() + bound;
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd ready{master, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t n = read(master, buffer.data(), buffer.size());
        if (n <= 0) {
            return false;
        }
        seen.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
}

// A FIFO nobody writes to yet: the open waits, and Ctrl-C ends it with 130
// and the usual words, not "Interrupted system call".
TEST(SendSignals, FifoWithoutAWriterEndsOnCtrlC) {
    const Scratch s;
    ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0);
    Child send(s, {"send", "--sim", "0x378", "--file", s / "fifo"}, {});
    ASSERT_TRUE(send.waitUntil('S')) << "never waited for the FIFO";
    send.signal(SIGINT);
    EXPECT_EQ(send.finish(), 130) << send.err();
    EXPECT_NE(send.err().find("lumenio: interrupted before the first frame"), std::string::npos)
        << send.err();
    EXPECT_EQ(send.err().find("Interrupted system call"), std::string::npos) << send.err();
}

// A writer that sent one frame and keeps the FIFO open: SIGINT and SIGTERM
// end the wait for the next line with the summary and 130.
TEST(SendSignals, WaitingForTheNextLineEndsWithTheSummary) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const Scratch s;
        ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0);
        Child send(s, {"send", "--sim", "0x378", "--file", s / "fifo"}, {});
        const int writer = open((s / "fifo").c_str(), O_WRONLY); // once the tool opened it
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "1=10\n", 5), 5);
        ASSERT_TRUE(send.waitFor([&] { return send.out(); }, "DMXDRIVE")) << send.out();
        ASSERT_TRUE(send.waitUntil('S'));
        send.signal(signal);
        EXPECT_EQ(send.finish(), 130) << send.err();
        (void)close(writer);
        EXPECT_NE(send.out().find("1 frame of 512 channels"), std::string::npos) << send.out();
        EXPECT_NE(send.err().find("lumenio: interrupted after 1 frame"), std::string::npos)
            << send.err();
    }
}

// `send -` typed on a terminal: the interface is up before the first line
// is read, a prompt says so, each frame's progress is a line of its own (the
// next typed line never runs into it), the first has no rate and the second
// a true one, a typo is said and skipped, and Ctrl-C ends with the summary.
TEST(SendTerminal, TypedFramesOnATerminal) {
    const Scratch s;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Child send(s, {"send", "--sim", "0x378", "-"}, {.terminal = slave});
    (void)close(slave);
    std::string seen;
    ASSERT_TRUE(readTerminal(master, seen, "Ctrl-D ends, Ctrl-C stops\r\n")) << seen;
    EXPECT_NE(send.out().find("DMXDRIVE"), std::string::npos)
        << "the prompt came before the interface was up: " << send.out();

    ASSERT_EQ(write(master, "1=10\n", 5), 5);
    seen.clear();
    ASSERT_TRUE(readTerminal(master, seen, "error bits: none\r\n")) << seen;
    EXPECT_NE(seen.find("sent 1 frame in "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("frames/s"), std::string::npos) << "a rate from one frame: " << seen;

    ASSERT_EQ(write(master, "1=300\n", 6), 6);
    seen.clear();
    ASSERT_TRUE(readTerminal(master, seen, "type the frame again)\r\n")) << seen;
    EXPECT_NE(seen.find("lumenio: line 2: '1=300'"), std::string::npos) << seen;

    ASSERT_EQ(write(master, "1=20\n", 5), 5);
    seen.clear();
    ASSERT_TRUE(readTerminal(master, seen, "error bits: none\r\n")) << seen;
    EXPECT_NE(seen.find("sent 2 frames in "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" frames/s), "), std::string::npos) << seen;

    send.signal(SIGINT);
    EXPECT_EQ(send.finish(), 130);
    (void)close(master);
    EXPECT_NE(send.out().find("2 frames of 512 channels"), std::string::npos) << send.out();
}

// Standard output that fails (a full disk; a pipe whose reader has gone,
// with SIGPIPE ignored): capture and monitor stop at the first failed write
// with status 1 and the message with its reason, instead of capturing on for nobody
// (a million frames at 1000 a second would take a quarter of an hour).
TEST(FailingOutput, CaptureAndMonitorStopAtTheFirstFailedWrite) {
    const std::vector<std::vector<std::string>> commands = {
        {"capture", "--sim", "0x378", "--count", "1000000", "--rate", "1000"},
        {"capture", "--sim", "--json", "0x378", "--count", "1000000", "--rate", "1000"},
        {"monitor", "--sim", "0x378", "--count", "1000000", "--rate", "1000"},
        {"monitor", "--sim", "--json", "0x378", "--count", "1000000", "--rate", "1000"},
    };
    const std::vector<std::pair<lumenio::testing::Stdout, std::string>> outputs = {
        {lumenio::testing::Stdout::Full, "No space left on device"},
        {lumenio::testing::Stdout::ClosedPipe, "Broken pipe"},
    };
    for (const auto& args : commands) {
        for (const auto& [to, reason] : outputs) {
            SCOPED_TRACE(args[0] + " " + args[2] + ": " + reason);
            std::vector<std::string> argv{LUMENIO_TOOL_PATH};
            argv.insert(argv.end(), args.begin(), args.end());
            const Result r = lumenio::testing::spawn(
                {.argv = argv, .in = lumenio::testing::Stdin::Null, .out = to});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "lumenio: write error on standard output: " + reason + "\n");
        }
    }
}

// A call made very long by the box (it reads busy after every byte until
// one read before the poll budget runs out: a DMXSEND of 512 channels then
// takes about a billion reads) ends at Ctrl-C with 130 and what was done,
// the waveform file not left behind.
TEST(LongCall, CtrlCEndsATraceInsideTheCall) {
    const Scratch s;
    Child trace(s,
                {"trace", "DMXSEND", "--sim", "--channels", "512", "--fault", "answers-late",
                 "--svg", s / "send.svg"},
                {});
    // A fifth of a second of CPU: well inside the call (the set-up takes
    // a few thousand accesses).
    ASSERT_TRUE(trace.waitUntil('R', 20));
    trace.signal(SIGINT);
    EXPECT_EQ(trace.finish(), 130) << trace.err();
    EXPECT_NE(trace.err().find("lumenio: interrupted during DMXSEND after "), std::string::npos)
        << trace.err();
    EXPECT_NE(trace.err().find("control lines left idle (Control 0x04)"), std::string::npos)
        << trace.err();
    EXPECT_EQ(trace.out(), "");
    EXPECT_EQ(joined(s.names()), "child.err child.out ") << "a waveform was left";
}

// ---- monitor on a terminal: every signal gives the terminal back -------------

struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal(unsigned short rows, unsigned short columns) {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    Terminal(Terminal&&) = delete;
    Terminal& operator=(Terminal&&) = delete;
    ~Terminal() {
        (void)close(master);
        if (slave >= 0) {
            (void)close(slave);
        }
    }
    /// Echo and whole lines: the terminal as a shell wants it back.
    [[nodiscard]] bool cooked() const {
        termios mode{};
        EXPECT_EQ(tcgetattr(slave, &mode), 0);
        return (mode.c_lflag & ECHO) != 0 && (mode.c_lflag & ICANON) != 0;
    }
};

struct MonitorSignalCase {
    const char* name;
    int signal;
    int status;
    friend void PrintTo(const MonitorSignalCase& row, std::ostream* out) { *out << row.name; }
};

class MonitorSignals : public testing::TestWithParam<MonitorSignalCase> {};

TEST_P(MonitorSignals, TerminalGivenBack) {
    const MonitorSignalCase& c = GetParam();
    const Scratch s;
    Terminal term(12, 60);
    Child monitor(s, {"monitor", "--sim", "0x378", "--rate", "20"},
                  {.terminal = term.slave, .terminalOut = true});
    std::string seen;
    ASSERT_TRUE(readTerminal(term.master, seen, "channels 1-48 of 1-512;")) << seen;
    EXPECT_FALSE(term.cooked()) << "the live view reads keys without echo";
    monitor.signal(c.signal);
    EXPECT_TRUE(readTerminal(term.master, seen, "\x1b[?25h")) << "cursor left hidden";
    EXPECT_EQ(monitor.finishWithin(kBound), c.status) << "-1: still running";
    EXPECT_TRUE(term.cooked()) << "terminal left without echo or in raw mode";
}

INSTANTIATE_TEST_SUITE_P(Hostile, MonitorSignals,
                         testing::Values(MonitorSignalCase{"CtrlC", SIGINT, 0},
                                         MonitorSignalCase{"Terminate", SIGTERM, 0},
                                         MonitorSignalCase{"HangUp", SIGHUP, 128 + SIGHUP},
                                         MonitorSignalCase{"Quit", SIGQUIT, 128 + SIGQUIT}),
                         [](const auto& row) { return std::string(row.param.name); });

// Ctrl-Z: the terminal as it was while the monitor is stopped, the live
// view's again once it continues; a resize redraws the page at the new size.
TEST(MonitorTerminalSignals, StopContinueAndResize) {
    const Scratch s;
    Terminal term(12, 60);
    Child monitor(s, {"monitor", "--sim", "0x378", "--rate", "20"},
                  {.terminal = term.slave, .terminalOut = true});
    std::string seen;
    ASSERT_TRUE(readTerminal(term.master, seen, "channels 1-48 of 1-512;")) << seen;

    monitor.signal(SIGTSTP);
    ASSERT_TRUE(monitor.stoppedWithin(kBound, SIGTSTP)) << "the monitor did not stop on SIGTSTP";
    EXPECT_TRUE(term.cooked()) << "stopped with the terminal in raw mode";
    EXPECT_TRUE(readTerminal(term.master, seen, "\x1b[?25h")) << "stopped with the cursor hidden";
    monitor.signal(SIGCONT);
    seen.clear();
    ASSERT_TRUE(readTerminal(term.master, seen, "channels 1-48 of 1-512;")) << seen;
    EXPECT_FALSE(term.cooked()) << "the live view did not take the terminal again";

    // 40 columns: seven channels a row.
    winsize size{};
    size.ws_row = 12;
    size.ws_col = 40;
    ASSERT_EQ(ioctl(term.master, TIOCSWINSZ, &size), 0);
    monitor.signal(SIGWINCH);
    seen.clear();
    ASSERT_TRUE(readTerminal(term.master, seen, "\x1b[2J")) << "no redraw on resize: " << seen;
    seen.clear();
    ASSERT_TRUE(readTerminal(term.master, seen, "    8-14 |")) << seen;

    ASSERT_EQ(write(term.master, "q", 1), 1);
    EXPECT_EQ(monitor.finishWithin(kBound), 0) << "-1: still running";
    EXPECT_TRUE(term.cooked());
}

// The view on a terminal with keys from elsewhere, ten seconds between
// frames: the wait between them wakes for a signal, so Ctrl-Z stops the
// monitor (the cursor shown) and Ctrl-C ends it long before the next frame.
TEST(MonitorTerminalSignals, AnsweredWithinALongWait) {
    const Scratch s;
    Terminal term(12, 60);
    Child monitor(s, {"monitor", "--sim", "0x378", "--rate", "0.1"},
                  {.terminal = term.slave, .terminalIn = false, .terminalOut = true});
    std::string seen;
    ASSERT_TRUE(readTerminal(term.master, seen, "channels 1-60 of 1-512; Ctrl-C stops")) << seen;
    seen.clear();

    // Half the time to the next frame, whose capture would also answer it.
    constexpr std::chrono::seconds kHalfAPeriod(5);
    monitor.signal(SIGTSTP);
    ASSERT_TRUE(monitor.stoppedWithin(kHalfAPeriod, SIGTSTP))
        << "the stop waited for the next frame";
    EXPECT_TRUE(readTerminal(term.master, seen, "\x1b[?25h")) << "stopped with the cursor hidden";
    monitor.signal(SIGCONT);
    EXPECT_TRUE(readTerminal(term.master, seen, "\x1b[?25l")) << "cursor not hidden again";

    seen.clear();
    monitor.signal(SIGINT);
    EXPECT_EQ(monitor.finishWithin(kHalfAPeriod), 0) << "-1: still running";
    EXPECT_TRUE(readTerminal(term.master, seen, "\x1b[?25h", std::chrono::seconds(1)))
        << "cursor left hidden";
    EXPECT_TRUE(term.cooked());
}

} // namespace
