// The guest test program: runs inside the virtual machine that
// scripts/check.d/45-kernel.sh boots, on a real kernel with parport_pc and
// ppdev, and drives the hardware through the shared library's exports as an
// application would.
//
//   mark TEXT              write TEXT and a newline to the second serial
//                          port and wait until it is sent: the host finds it
//                          in the trace of I/O accesses between those of the
//                          parallel ports, which delimits each case
//   ops BASE [sense]       the script of script.hpp through the exports,
//                          each operation preceded by a mark
//   hold DEVICE [excl]     claim DEVICE through ppdev (after PPEXCL with
//                          `excl`), say so, and keep it until SIGTERM
//   client BASE [wait]     with a SIGTERM and SIGUSR1 handler installed
//                          (no SA_RESTART), sense BASE over and over until
//                          SIGUSR1; reports the signals taken. With `wait`
//                          each sense follows a DMXINIT, so that each one
//                          waits the whole poll budget where nothing answers
//   late BASE FILE         DMXINIT and DMXSENSE on BASE (where nothing can
//                          reach it yet), then wait until FILE exists
//                          (the drivers are loaded meanwhile) and run the
//                          script of `ops` on BASE: its first DMXINIT opens
//                          the base again
//   card WINDOW            DMXINIT and DMXSENSE on a card window, then list
//                          this process's mappings of /dev/mem
//   bench BASE             time per register access of a timed-out wait
//                          (and of a bare inb loop where ioperm is granted),
//                          and of a frame of 512 levels (nothing answers, so
//                          Busy floats to ready and every level is strobed)
//   asuser UID GID GROUPS PROGRAM ARGS...
//                          run PROGRAM as that user (GROUPS: comma-separated
//                          supplementary groups, or "-")
//
// Every line it prints for the host starts with "guest:".
#include "mark.hpp"
#include "script.hpp"

#include <lumenio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/ppdev.h>
#include <string>
#include <string_view>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using namespace lumenio::kernel_guest;

/// The text of errno (std::strerror is not thread-safe).
std::string errorText() {
    return std::generic_category().message(errno);
}

struct ExportApi {
    static void mark(std::string_view name) {
        lumenio::kernel_guest::mark("op:" + std::string(name));
    }
    static void init(std::int32_t base, std::int32_t channels) {
        std::int32_t mode = 0;
        DMXINIT(&base, &channels, &mode);
    }
    static std::int32_t drive(std::int32_t base, std::int32_t parameter) {
        std::int32_t result = -1;
        DMXDRIVE(&base, &parameter, &result);
        return result;
    }
    static void send(std::int32_t base, const std::int32_t* levels) {
        std::vector<std::int32_t> copy(levels, levels + kChannels);
        DMXSEND(&base, copy.data());
    }
    static std::int32_t sense(std::int32_t base) {
        std::int32_t result = -1;
        std::int32_t flag = -1;
        DMXSENSE(&base, &result, &flag);
        return result;
    }
};

std::int32_t number(const char* text) {
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 0));
}

int ops(std::int32_t base, bool sense) {
    ExportApi api;
    runScript(api, base, sense, [](const Result& r) {
        std::printf("guest: result %.*s %d\n", static_cast<int>(r.op.size()), r.op.data(), r.value);
    });
    return 0;
}

int late(std::int32_t base, const char* file) {
    ExportApi::mark("absent");
    ExportApi::init(base, kChannels);
    std::printf("guest: late absent DMXSENSE %d\n", ExportApi::sense(base));
    std::printf("guest: late waiting\n");
    (void)std::fflush(stdout);
    for (int i = 0; ::access(file, F_OK) != 0; ++i) {
        if (i == 1200) {
            std::printf("guest: late: %s never appeared\n", file);
            return 1;
        }
        ::usleep(50'000);
    }
    return ops(base, false);
}

std::atomic<int> signalsTaken{0};
std::atomic<bool> stop{false};

void onSignal(int signal) {
    if (signal == SIGUSR1) {
        stop = true;
    } else {
        ++signalsTaken;
    }
}

int hold(const char* device, bool exclusive) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return 1;
    }
    const int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("guest: hold: cannot open %s: %s\n", device, errorText().c_str());
        return 1;
    }
    if (exclusive && ::ioctl(fd, PPEXCL) != 0) {
        std::printf("guest: hold: PPEXCL: %s\n", errorText().c_str());
        return 1;
    }
    if (::ioctl(fd, PPCLAIM) != 0) {
        std::printf("guest: hold: PPCLAIM: %s\n", errorText().c_str());
        return 1;
    }
    std::printf("guest: holding %s%s\n", device, exclusive ? " exclusively" : "");
    (void)std::fflush(stdout);
    int signal = 0;
    sigwait(&set, &signal);
    ::ioctl(fd, PPRELEASE);
    ::close(fd);
    std::printf("guest: released %s\n", device);
    return 0;
}

int client(std::int32_t base, bool wait) {
    struct sigaction action {};
    action.sa_handler = onSignal; // no SA_RESTART: blocking calls see EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    ExportApi::init(base, kChannels);
    std::printf("guest: client ready\n");
    (void)std::fflush(stdout);
    long senses = 0;
    std::int32_t last = -1;
    while (!stop) {
        if (wait) {
            ExportApi::init(base, kChannels);
        }
        last = ExportApi::sense(base);
        ++senses;
    }
    std::printf("guest: client took %d SIGTERM, %ld senses, last result %d\n", signalsTaken.load(),
                senses, last);
    return 0;
}

int card(std::int32_t window) {
    std::int32_t channels = 8;
    std::int32_t mode = 0;
    DMXINIT(&window, &channels, &mode);
    std::int32_t result = -1;
    std::int32_t flag = -1;
    DMXSENSE(&window, &result, &flag);
    std::printf("guest: result DMXSENSE %d\n", result);
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        std::printf("guest: cannot read /proc/self/maps\n");
        return 1;
    }
    std::array<char, 512> line{};
    int mappings = 0;
    while (std::fgets(line.data(), static_cast<int>(line.size()), maps) != nullptr) {
        if (std::strstr(line.data(), "/dev/mem") == nullptr) {
            continue;
        }
        unsigned long begin = 0;
        unsigned long end = 0;
        unsigned long offset = 0;
        // "7f..000-7f..000 rw-s 000a0000 00:05 5 /dev/mem"
        char* at = nullptr;
        begin = std::strtoul(line.data(), &at, 16);
        end = *at == '-' ? std::strtoul(at + 1, &at, 16) : 0;
        const char* perms = std::strchr(at, ' ');
        const char* field = perms != nullptr ? std::strchr(perms + 1, ' ') : nullptr;
        offset = field != nullptr ? std::strtoul(field + 1, nullptr, 16) : 0;
        if (end > begin) {
            std::printf("guest: /dev/mem mapped offset 0x%lX size 0x%lX\n", offset, end - begin);
            ++mappings;
        }
    }
    (void)std::fclose(maps);
    std::printf("guest: /dev/mem mappings %d\n", mappings);
    return 0;
}

double nanosecondsPer(std::chrono::steady_clock::duration elapsed, double count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / count;
}

int bench(std::int32_t base) {
    ExportApi::init(base, kChannels);
    ExportApi::drive(base, 0);
    // DMXSENSE on a port where nothing answers: 15 accesses around a wait
    // of the whole poll budget.
    constexpr double kAccesses = 0x1FFFFF + 15;
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = ExportApi::sense(base);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("guest: bench 0x%X timed-out sense %.0f ms, %.3f us per access (result %d)\n",
                static_cast<unsigned>(base),
                std::chrono::duration<double, std::milli>(elapsed).count(),
                nanosecondsPer(elapsed, kAccesses) / 1000.0, result);
    std::int32_t channels = 512;
    std::int32_t mode = 0;
    DMXINIT(&base, &channels, &mode);
    ExportApi::drive(base, 0);
    std::vector<std::int32_t> levels(512, 0x55);
    constexpr int kFrames = 20;
    const auto framesStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        DMXSEND(&base, levels.data());
    }
    const auto frames = std::chrono::steady_clock::now() - framesStart;
    std::printf("guest: bench 0x%X frame of 512 levels %.2f ms\n", static_cast<unsigned>(base),
                std::chrono::duration<double, std::milli>(frames).count() / kFrames);
    if (ioperm(static_cast<unsigned long>(base), 3, 1) == 0) {
        const auto status = static_cast<std::uint16_t>(base + 1);
        constexpr int kReads = 0x1FFFFF;
        unsigned sum = 0;
        const auto bareStart = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) {
            sum += inb(status);
        }
        const auto bare = std::chrono::steady_clock::now() - bareStart;
        std::printf("guest: bench 0x%X bare inb loop %.3f us per access (%u)\n",
                    static_cast<unsigned>(base), nanosecondsPer(bare, kReads) / 1000.0, sum & 1U);
    }
    return 0;
}

int asUser(char** argv) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[0], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[1], nullptr, 10));
    std::vector<gid_t> groups;
    if (std::string_view(argv[2]) != "-") {
        for (const char* at = argv[2]; *at != '\0';) {
            char* end = nullptr;
            groups.push_back(static_cast<gid_t>(std::strtoul(at, &end, 10)));
            at = *end == ',' ? end + 1 : end;
        }
    }
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        std::printf("guest: asuser: %s\n", errorText().c_str());
        return 1;
    }
    execv(argv[3], argv + 3);
    std::printf("guest: asuser: cannot run %s: %s\n", argv[3], errorText().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "mark" && argc == 3) {
        lumenio::kernel_guest::mark(argv[2]);
        return 0;
    }
    if (command == "ops" && argc >= 3) {
        return ops(number(argv[2]), argc > 3 && std::string_view(argv[3]) == "sense");
    }
    if (command == "hold" && argc >= 3) {
        return hold(argv[2], argc > 3 && std::string_view(argv[3]) == "excl");
    }
    if (command == "client" && argc >= 3) {
        return client(number(argv[2]), argc > 3 && std::string_view(argv[3]) == "wait");
    }
    if (command == "late" && argc == 4) {
        return late(number(argv[2]), argv[3]);
    }
    if (command == "card" && argc == 3) {
        return card(number(argv[2]));
    }
    if (command == "bench" && argc == 3) {
        return bench(number(argv[2]));
    }
    if (command == "asuser" && argc >= 6) {
        return asUser(argv + 2);
    }
    (void)std::fprintf(stderr, "usage: %s mark|ops|hold|client|late|card|bench|asuser ...\n",
                       argv[0]);
    return 2;
}
