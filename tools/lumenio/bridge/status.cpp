/*
 * Tells the state of a running bridge over a Unix stream socket, and holds both ends of that
 * exchange. The server binds the path in its constructor and starts one thread, which takes one
 * client at a time, reads a request line and writes back the JSON text its snapshot callback
 * gives. Its destructor wakes that thread through a pipe, joins it and removes the socket. The
 * `status` command is the client: it tries its paths in order and prints the first valid answer,
 * as JSON or in words. Both ends share the helpers for addresses, timeouts and writing.
 */
#include "bridge/status.hpp"

#include "cli/exit_status.hpp"
#include "render/names.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace lumenio::bridge {

namespace {

/// A request is one short line; a reply at most this long.
constexpr std::size_t kMaxRequest = 64;
constexpr std::size_t kMaxReply = 1 << 20;
constexpr int kIoTimeoutMs = 1000;

// The path must be shorter than sun_path, not just fit it, so that a zero byte is left at the end.
// The copy writes no terminator: it comes from the zeroed structure.
bool socketAddress(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), std::begin(addr.sun_path));
    return true;
}

// The limit holds for each blocking call, not for the whole exchange. When it runs out, recv or
// send returns -1 with an errno other than EINTR, which the loops here take as the end of the
// connection.
void setTimeouts(int fd) {
    // Splits the milliseconds into seconds and microseconds: 1000 gives {1, 0}, and 1500 would
    // give {1, 500000}.
    const timeval tv{kIoTimeoutMs / 1000, static_cast<suseconds_t>(kIoTimeoutMs % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/// A connected stream socket to `path`, or -1 with errno set.
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    if (!socketAddress(path, addr)) {
        // No system call has failed here, so errno is set by hand; the `status` command prints it
        // as the reason.
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    setTimeouts(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may change errno, and the caller needs the one from connect().
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // send() may take only part of the text, so `done` moves on by what it took. MSG_NOSIGNAL
        // turns a peer that has gone into an error return; without it SIGPIPE could end the
        // process.
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// statusText() reads these keys by name in the client, so a key renamed here must be renamed
// there. Optional values are written as null, not left out, because at() throws on a missing key.
nlohmann::json mappingJson(const MappingStatus& m) {
    nlohmann::json j;
    j["port"] = m.port;
    j["portHex"] = fmt::format("0x{:X}", m.port);
    j["kind"] = m.card ? "card" : "box";
    j["universe"] = m.universe;
    j["inputUniverse"] = m.inputUniverse ? nlohmann::json(*m.inputUniverse) : nlohmann::json();
    j["state"] = m.state;
    j["everAnswered"] = m.everAnswered;
    j["identity"] = m.identity.empty() ? nlohmann::json() : nlohmann::json(m.identity);
    j["errorBits"] = m.errorBits;
    j["errorBitsText"] = tool::errorBitsText(m.errorBits);
    const Stats& s = m.stats;
    j["framesIn"] = s.framesIn;
    j["framesSent"] = s.framesSent;
    j["framesSkipped"] = s.framesSkipped;
    j["framesCoalesced"] = s.framesCoalesced;
    j["losses"] = s.losses;
    j["timeouts"] = s.timeouts;
    j["framesCaptured"] = s.framesCaptured;
    j["framesToOla"] = s.framesToOla;
    j["reconnects"] = s.reconnects;
    j["lastFrameMs"] = m.lastFrameMs ? nlohmann::json(*m.lastFrameMs) : nlohmann::json();
    return j;
}

// The division drops the milliseconds: 1999 becomes second 1. The text is 19 characters for a
// four-digit year, well within the buffer.
std::string localTime(std::int64_t unixMs) {
    const auto seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    std::array<char, 32> text{};
    const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &tm);
    return {text.data(), n};
}

// Wall-clock time, because statusText() subtracts lastFrameMs from it and that is Unix time too. A
// clock that is set between the two shows in the age.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The reply in words, one block per mapping.
std::string statusText(const nlohmann::json& j) {
    std::string text =
        fmt::format("bridge pid {}, up {:.0f} s, {} mapping{}\n", j.at("pid").get<long long>(),
                    static_cast<double>(j.at("upMs").get<long long>()) / 1000.0,
                    j.at("mappings").size(), j.at("mappings").size() == 1 ? "" : "s");
    for (const nlohmann::json& m : j.at("mappings")) {
        std::string universes = fmt::format("universe {}", m.at("universe").get<unsigned>());
        if (!m.at("inputUniverse").is_null()) {
            universes +=
                fmt::format(", input to universe {}", m.at("inputUniverse").get<unsigned>());
        }
        text += fmt::format("{} {}: {}; {}", m.at("kind").get<std::string>(),
                            m.at("portHex").get<std::string>(), universes,
                            m.at("state").get<std::string>());
        if (!m.at("identity").is_null()) {
            text += fmt::format(" ({})", m.at("identity").get<std::string>());
        }
        text += fmt::format(", error bits {}\n", m.at("errorBitsText").get<std::string>());
        text += fmt::format(
            "  frames in {}, sent {}, skipped {}, coalesced {}; losses {}, "
            "timeouts {}",
            m.at("framesIn").get<std::uint64_t>(), m.at("framesSent").get<std::uint64_t>(),
            m.at("framesSkipped").get<std::uint64_t>(),
            m.at("framesCoalesced").get<std::uint64_t>(), m.at("losses").get<std::uint64_t>(),
            m.at("timeouts").get<std::uint64_t>());
        if (!m.at("inputUniverse").is_null()) {
            text +=
                fmt::format("; captured {}, to OLA {}", m.at("framesCaptured").get<std::uint64_t>(),
                            m.at("framesToOla").get<std::uint64_t>());
        }
        text += '\n';
        if (m.at("lastFrameMs").is_null()) {
            text += "  no frame yet\n";
        } else {
            const auto at = m.at("lastFrameMs").get<std::int64_t>();
            // The age is worked out when the text is made: a frame 12340 ms old shows as "12.3 s
            // ago".
            text += fmt::format("  last frame {} ({:.1f} s ago)\n", localTime(at),
                                static_cast<double>(nowMs() - at) / 1000.0);
        }
    }
    return text;
}

} // namespace

std::string statusJson(const std::vector<MappingStatus>& mappings, std::int64_t upMs) {
    nlohmann::json j;
    j["pid"] = static_cast<long long>(getpid());
    j["upMs"] = upMs;
    // Made an array before the loop, so that a bridge without mappings still sends the key, as [].
    // The `status` command refuses an answer that lacks it.
    j["mappings"] = nlohmann::json::array();
    for (const MappingStatus& m : mappings) {
        j["mappings"].push_back(mappingJson(m));
    }
    return j.dump() + "\n";
}

std::string defaultStatusSocket() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the bridge's threads start
    if (const char* dir = std::getenv("RUNTIME_DIRECTORY"); dir != nullptr && *dir == '/') {
        // systemd lists several directories separated by ':'; ours is the first
        const std::string first(dir, std::strcspn(dir, ":"));
        return first + "/bridge.sock";
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') {
        // The `status` command builds this same path when it has no --socket; the two must stay
        // alike for it to find a bridge started by hand.
        return std::string(dir) + "/lumenio-bridge.sock";
    }
    // Neither variable holds an absolute path, so there is no default.
    return {};
}

// A failure throws nothing here: it leaves its reason in problem_ and returns before the thread
// starts. The checks run in order, so that an existing file is removed only once it is known to be
// a socket on which nobody answers.
StatusServer::StatusServer(const std::string& path, Snapshot snapshot)
    : path_(path), snapshot_(std::move(snapshot)) {
    sockaddr_un addr{};
    if (!socketAddress(path, addr)) {
        problem_ = "the path is too long for a Unix socket";
        return;
    }
    // A socket's file stays on disk when its process dies, so its presence proves nothing. Only a
    // connection that succeeds shows a live server.
    if (const int other = connectTo(path); other >= 0) {
        close(other);
        problem_ = "another bridge answers there";
        return;
    }
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link counts as a file in the way even when it
    // points to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            problem_ = "a file that is not a socket is in the way";
            return;
        }
        (void)unlink(path.c_str()); // a socket left by a bridge that is gone
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is set before listen(), so no client can connect while the file still has the mode
    // bind() gave it. The chain stops at the first failure, which leaves that step's errno.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0660) != 0 || listen(fd_, 4) != 0) {
        // Taken before close(), which may change errno.
        problem_ = std::generic_category().message(errno);
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        return;
    }
    // The pipe must exist before the thread, which polls its read end from the first round.
    if (pipe2(stop_.data(), O_CLOEXEC) != 0) {
        problem_ = std::generic_category().message(errno);
        close(fd_);
        fd_ = -1;
        (void)unlink(path.c_str());
        return;
    }
    // Started last, when all that serve() reads is set. The snapshot callback runs on this thread,
    // so what it reads must allow for that.
    thread_ = std::thread([this] { serve(); });
}

StatusServer::~StatusServer() {
    if (fd_ < 0) {
        return;
    }
    // The serving thread waits for a client or this byte, nothing else.
    const char byte = 0;
    // Tries again when a signal interrupts the write; without the byte the join below could wait
    // for ever.
    while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The descriptors are closed only after the join, because serve() uses them until it returns.
    // A client being answered is finished first.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(fd_);
    (void)unlink(path_.c_str());
}

void StatusServer::serve() {
    for (;;) {
        std::array<pollfd, 2> p{pollfd{fd_, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
        if (poll(p.data(), p.size(), -1) <= 0) {
            continue;
        }
        // Looked at before the client socket, so that a stop wins when both are ready. The byte is
        // never read: one is enough to end the loop.
        if (p[1].revents != 0) {
            return;
        }
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        answer(client);
        close(client);
    }
}

void StatusServer::answer(int client) {
    setTimeouts(client);
    std::string request;
    std::array<char, kMaxRequest> buffer{};
    while (request.size() < kMaxRequest && request.find('\n') == std::string::npos) {
        // Asks only for the room that is left, so a request never grows past kMaxRequest. One that
        // fills it without a newline gets the error reply.
        const ssize_t n = recv(client, buffer.data(), kMaxRequest - request.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        request.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto newline = request.find('\n');
    // The match is exact up to the first newline: "status\r\n" is refused, while bytes after the
    // newline are ignored.
    if (newline != std::string::npos && request.substr(0, newline) == "status") {
        (void)writeAll(client, snapshot_());
    } else {
        (void)writeAll(client, R"({"error":"unknown request; send \"status\" and a newline"})"
                               "\n");
    }
}

void addStatusCommand(CLI::App& app) {
    // Shared because the options and the callback use these values after this function has
    // returned; the callback's copies of the pointers keep them alive.
    auto socketPath = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand("status", "Show the state of a running bridge");
    sub->footer(fmt::format(
        "Asks the bridge running on this machine (`lumenio bridge`, the lumenio-bridge "
        "service) for each mapping: its interface's state (answering, identity, error bits), "
        "frames in, sent, skipped and coalesced, losses of the source and the time of the last "
        "frame. Without --socket it asks the service at {}, then a bridge started by hand at "
        "$XDG_RUNTIME_DIR/lumenio-bridge.sock. Exit status: 0 when a bridge answered; 1 when "
        "none did or the answer could not be written (standard error says why); 2 usage error.",
        kServiceStatusSocket));
    sub->add_option("--socket", *socketPath,
                    "The status socket of the bridge (its --status-socket)");
    sub->add_flag("--json", *json, "Print the bridge's answer as one JSON object");
    sub->callback([=] {
        std::vector<std::string> paths;
        if (!socketPath->empty()) {
            paths.push_back(*socketPath);
        } else {
            paths.emplace_back(kServiceStatusSocket);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
            if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') {
                paths.push_back(std::string(dir) + "/lumenio-bridge.sock");
            }
        }
        std::string problems;
        for (const std::string& path : paths) {
            // A path that fails only adds its reason to `problems`; the next is still tried, and
            // the reasons are printed only if none answers.
            const int fd = connectTo(path);
            if (fd < 0) {
                problems += fmt::format("{}{}: {}", problems.empty() ? "" : "; ", path,
                                        std::generic_category().message(errno));
                continue;
            }
            std::string reply;
            bool complete = false;
            if (writeAll(fd, "status\n")) {
                std::array<char, 4096> buffer{};
                // The size is tested before each read, so a reply can pass kMaxReply by at most
                // one buffer. The loop then ends with `complete` still false and the reply is
                // refused.
                while (reply.size() <= kMaxReply) {
                    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        // Zero means the server closed the connection, which is how a reply ends.
                        // A timeout or an error gives -1 and leaves the reply incomplete.
                        complete = n == 0;
                        break;
                    }
                    reply.append(buffer.data(), static_cast<std::size_t>(n));
                }
            }
            close(fd);
            // With exceptions off, bad JSON gives a discarded value instead of a throw. The
            // server's error reply is valid JSON but has no "mappings", so it is refused below as
            // well.
            const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
            if (!complete || j.is_discarded() || !j.contains("mappings")) {
                problems += fmt::format("{}{}: no status in the answer",
                                        problems.empty() ? "" : "; ", path);
                continue;
            }
            if (*json) {
                std::cout << j.dump() << '\n';
            } else {
                std::cout << statusText(j);
            }
            std::cout << std::flush;
            return;
        }
        std::cerr << fmt::format("lumenio: no running bridge answers ({})\n", problems);
        // Carries the exit status out through CLI11; reached only when each path has failed.
        throw CLI::RuntimeError(tool::kExitFailed);
    });
}

} // namespace lumenio::bridge
