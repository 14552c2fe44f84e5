// A program run as a process of its own by a test: its arguments, what its
// standard input and output are, its environment; judged afterwards by its
// exit status and by what it wrote. Standard output and error go to files,
// so a chatty run cannot block on a pipe.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace lumenio::testing {

struct Result {
    int status = -1; ///< exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

/// Where the process's standard input comes from.
enum class Stdin {
    Inherited, ///< this process's own
    Null,      ///< /dev/null
    Text,      ///< Process::input, from a file
};

/// Where the process's standard output goes.
enum class Stdout {
    File,   ///< a file, read back into Result::out
    Full,   ///< /dev/full: every write fails with ENOSPC
    Closed, ///< descriptor 1 closed, as with `>&-`
    /// a pipe whose reader has gone, with SIGPIPE ignored (as after
    /// `trap '' PIPE`): every write fails with EPIPE
    ClosedPipe,
};

struct Process {
    std::vector<std::string> argv{}; ///< argv[0] is the program's path
    Stdin in = Stdin::Inherited;
    std::string input{}; ///< with Stdin::Text
    Stdout out = Stdout::File;
    /// "NAME=value" lines, or null for this process's environment.
    const std::vector<std::string>* environment = nullptr;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// `strings` as an argv or envp: their texts and a null at the end.
inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> c;
    c.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        c.push_back(s.data());
    }
    c.push_back(nullptr);
    return c;
}

/// Runs `p` to its end.
inline Result spawn(Process p) {
    std::string dir = "/tmp/lumenio-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    const std::string in = dir + "/in";
    const std::string out = dir + "/out";
    const std::string err = dir + "/err";
    if (p.in == Stdin::Text) {
        std::ofstream(in) << p.input;
    }

    std::vector<char*> cargv = pointers(p.argv);
    std::vector<std::string> env;
    if (p.environment != nullptr) {
        env = *p.environment;
    }
    std::vector<char*> cenv = pointers(env);

    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    std::array<int, 2> pipeEnds{-1, -1};
    switch (p.in) {
    case Stdin::Inherited:
        break;
    case Stdin::Null:
        (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case Stdin::Text:
        (void)posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        break;
    }
    switch (p.out) {
    case Stdout::File:
        (void)posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case Stdout::Full:
        (void)posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    case Stdout::Closed:
        (void)posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case Stdout::ClosedPipe:
        EXPECT_EQ(pipe(pipeEnds.data()), 0);
        (void)close(pipeEnds[0]); // nobody reads
        (void)posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        (void)posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
        break;
    }
    (void)posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
    pid_t pid = 0;
    Result result;
    // An ignored signal stays ignored in the program spawned.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    const bool ignorePipe = p.out == Stdout::ClosedPipe;
    if (ignorePipe) {
        (void)sigaction(SIGPIPE, &ignore, &previous);
    }
    const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(),
                                    p.environment != nullptr ? cenv.data() : environ);
    if (ignorePipe) {
        (void)sigaction(SIGPIPE, &previous, nullptr);
        (void)close(pipeEnds[1]);
    }
    if (spawned == 0) {
        int status = 0;
        (void)waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    (void)posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    (void)std::remove(in.c_str());
    (void)std::remove(out.c_str());
    (void)std::remove(err.c_str());
    (void)rmdir(dir.c_str());
    return result;
}

} // namespace lumenio::testing
