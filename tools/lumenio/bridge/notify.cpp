/*
 * Sends service messages as single datagrams to the socket named in the environment. The
 * constructor reads the address once and leaves the descriptor at -1 when none is usable, which
 * makes every later send() return false. The watchdog period is worked out there too.
 */
#include "bridge/notify.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumenio::bridge {

ServiceNotifier::ServiceNotifier() {
    // NOLINTBEGIN(concurrency-mt-unsafe): read before the bridge's threads start
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    // A path as long as sun_path is refused, which leaves room for the closing zero and keeps the
    // copy in send() within bounds.
    if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@') ||
        std::strlen(socketPath) >= sizeof(sockaddr_un::sun_path)) {
        return;
    }
    address_ = socketPath;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (const char* usec = std::getenv("WATCHDOG_USEC"); usec != nullptr) {
        const char* pid = std::getenv("WATCHDOG_PID");
        // NOLINTEND(concurrency-mt-unsafe)
        char* end = nullptr;
        const unsigned long long value = std::strtoull(usec, &end, 10);
        const bool ours = pid == nullptr || std::strtoll(pid, nullptr, 10) == getpid();
        if (end != usec && *end == '\0' && value > 0 && ours) {
            // Half the limit leaves time for a late message: 30000000 gives a period of 15 s.
            watchdog_ = std::chrono::microseconds(value / 2);
        }
    }
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool ServiceNotifier::send(const std::string& message) {
    if (fd_ < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(address_.begin(), address_.end(), std::begin(addr.sun_path));
    if (addr.sun_path[0] == '@') {
        addr.sun_path[0] = '\0'; // an abstract socket
    }
    // An abstract name has no terminator, so the length must count its exact bytes: "@abc" adds 4
    // to the offset, and a larger length would name another socket.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    ssize_t sent = 0;
    do {
        sent = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

} // namespace lumenio::bridge
