// The operations the guest runs on a parallel-port base, in order, shared by
// the guest program (through the library's exports, on a real kernel) and
// the reference (through a Library on the simulated box and its recorder),
// so that both make the same calls with the same arguments.
#ifndef LUMENIO_TESTS_PLATFORM_KERNEL_SCRIPT_HPP
#define LUMENIO_TESTS_PLATFORM_KERNEL_SCRIPT_HPP

#include <array>
#include <cstdint>
#include <string_view>

namespace lumenio::kernel_guest {

/// Levels of the one frame sent: distinct values, so that their order shows.
inline constexpr std::array<std::int32_t, 8> kLevels{0x01, 0x80, 0x55, 0xAA,
                                                     0xFF, 0x00, 0x3C, 0xC3};
inline constexpr std::int32_t kChannels = static_cast<std::int32_t>(kLevels.size());

/// One call of the script and what it returned.
struct Result {
    std::string_view op;
    std::int32_t value = 0;
};

/// Runs the script over `api`, which has the library's calls (init, drive,
/// send, sense) and `mark(name)`, called before each operation so that the
/// accesses of each can be told apart. The first DMXINIT, under the mark
/// "open", makes the backend open the port; the operations compared follow.
/// `report(Result)` receives each call's result.
template <class Api, class Report>
void runScript(Api& api, std::int32_t base, bool sense, Report report) {
    api.mark("open");
    api.init(base, kChannels);
    api.mark("DMXINIT");
    api.init(base, kChannels);
    api.mark("DMXDRIVE");
    report(Result{"DMXDRIVE", api.drive(base, 0)});
    api.mark("DMXSEND");
    api.send(base, kLevels.data());
    report(Result{"DMXSEND", 0});
    if (sense) {
        // No box answers the sense request: the wait for nAck times out.
        api.mark("DMXSENSE");
        report(Result{"DMXSENSE", api.sense(base)});
    }
    api.mark("end");
}

} // namespace lumenio::kernel_guest

#endif
