// The tool against what a careless or hostile user hands it: output paths
// that are precious files, links, devices or the same file twice; lines
// without end; signals while it waits for input or sits in a long library
// call; a standard output that fails. Each case is judged by the exit
// status, by what the command said on the stream it is about, and by what it
// left on disk.
#include "process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
             return std::vector<std::string>{"trace", "DMXSENSE", "--port", "0xD00", "--svg",
                                             s / "precious.txt"};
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
             return std::vector<std::string>{"trace", "DMXSENSE", "--port", "0xD00", "--svg",
                                             s / "link.vcd"};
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
             return std::vector<std::string>{"trace", "DMXSEND", "--sim",     "--vcd",
                                             s / "both", "--svg", s / "both"};
         },
         2, "the same file",
         [](const Scratch& s) {
             expectContents(s / "both", "both\n");
             EXPECT_EQ(joined(s.names()), "both ");
         }},
        {"SameFileThroughALinkRefused",
         [](const Scratch& s) {
             fs::create_symlink(s / "new.out", s / "link");
             return std::vector<std::string>{"trace",    "DMXSEND", "--sim",   "--vcd",
                                             s / "link", "--svg",   s / "new.out"};
         },
         2, "the same file",
         [](const Scratch& s) { EXPECT_EQ(joined(s.names()), "link "); }},
        {"SuccessReplacesTheFileWhole",
         [](const Scratch& s) {
             std::ofstream(s / "wave.vcd") << "old\n";
             std::ofstream(s / "target.svg") << "old\n";
             fs::create_symlink(s / "target.svg", s / "link.svg");
             return std::vector<std::string>{"trace",        "DMXSEND", "--sim",      "--vcd",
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

} // namespace
