// What the simulated box's recorder shows for the guest's script: prints,
// for each operation, its register accesses in order, one line per run of
// identical accesses:
//   op DMXSEND
//   In 0x379 x1
//   Out 0x378 0x01 x1
// Reads print no value: the guest's port and the simulated box need not
// agree on bits the protocol does not look at.
//
// The box stands in for the virtual machine's parallel port, which has
// nothing attached: its Status reads Busy=1, nAck=1, Select=1 and nError=1
// whatever the host does, and it takes no request (nAck never falls).
#include "script.hpp"

#include <lumenio/library.hpp>
#include <lumenio/sim/sim.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace lumenio;

struct ReferenceApi {
    Library& library;
    sim::RecordingPortIo& recorder;
    std::string current;

    void flush() {
        if (current.empty() || current == "open") {
            recorder.clear();
            return;
        }
        std::printf("op %s\n", current.c_str());
        for (const sim::Run& run : recorder.runs()) {
            const sim::Access& a = run.access;
            if (a.kind == sim::AccessKind::In) {
                std::printf("In 0x%X x%llu\n", a.address,
                            static_cast<unsigned long long>(run.count));
            } else {
                std::printf("Out 0x%X 0x%02X x%llu\n", a.address, a.value,
                            static_cast<unsigned long long>(run.count));
            }
        }
        recorder.clear();
    }
    void mark(std::string_view name) {
        flush();
        current = name;
    }
    void init(std::int32_t base, std::int32_t channels) { library.DMXINIT(base, channels, 0); }
    std::int32_t drive(std::int32_t base, std::int32_t parameter) {
        std::int32_t result = -1;
        library.DMXDRIVE(base, parameter, result);
        return result;
    }
    void send(std::int32_t base, const std::int32_t* levels) { library.DMXSEND(base, levels); }
    std::int32_t sense(std::int32_t base) {
        std::int32_t result = -1;
        std::int32_t flag = -1;
        library.DMXSENSE(base, result, flag);
        return result;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: %s BASE [sense]\n", argv[0]);
        return 2;
    }
    const auto base = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 0));
    const bool sense = argc > 2 && std::string_view(argv[2]) == "sense";

    sim::BoxBehaviour behaviour;
    behaviour.select = true;
    sim::Box box(behaviour);
    box.setFault(sim::BoxFault::NotTaken);
    sim::PortBus bus;
    bus.attach(base, box);
    sim::RecordingPortIo recorder(bus);
    sim::FloatingMemory memory;
    Library library(recorder, memory);
    ReferenceApi api{library, recorder, {}};
    kernel_guest::runScript(api, base, sense, [](const kernel_guest::Result& r) {
        std::printf("result %.*s %d\n", static_cast<int>(r.op.size()), r.op.data(), r.value);
    });
    return 0;
}
