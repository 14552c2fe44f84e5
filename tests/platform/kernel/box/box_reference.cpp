// The reference of the kernel step's box boot, run on the build host: the
// cases of cases.hpp through a Library, twice per path.
//
//   lumenio-kernel-box-reference GUEST_LOG OUT_LOG
//
// First on the box behind a model of what QEMU's isa-parallel device
// forwards (Control reads answered from its copy, equal writes dropped,
// Status bit 0 its EPP-timeout flag), writing OUT_LOG in the guest log's
// form: the lines each case starts from are taken from GUEST_LOG, the shim's
// log, so that QEMU's copy starts where the guest's did. Its results print
// as "result PATH/NAME ...". Then on the plain simulated box, every access
// reaching it as in `lumenio trace --sim`; those results print as
// "sim-result PATH/NAME ...".
#include "box_host.hpp"
#include "cases.hpp"

#include <lumenio/library.hpp>
#include <lumenio/sim/sim.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace lumenio;
using namespace lumenio::kernel_box;

constexpr std::uint16_t kPort = 0x378;

/// The port as QEMU's isa-parallel device with a host parallel port shows it.
class QemuPort final : public PortIo {
  public:
    QemuPort(BoxHost& host, bool forwardAll) : host_(host), forwardAll_(forwardAll) {}
    std::uint8_t in(std::uint16_t address) noexcept override {
        switch (address - kPort) {
        case 0:
            return host_.readData();
        case 1:
            return forwardAll_ ? host_.readStatus()
                               : static_cast<std::uint8_t>(host_.readStatus() & 0xFEU);
        case 2:
            return forwardAll_ ? host_.box().read(sim::Register::Control) : host_.cachedControl();
        default:
            return sim::kFloatingByte;
        }
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        if (address == kPort && (forwardAll_ || value != host_.cachedData())) {
            host_.writeData(value);
        } else if (address == kPort + 2 &&
                   (forwardAll_ || (value | 0xC0U) != host_.cachedControl())) {
            host_.writeControl(value);
        }
    }

  private:
    BoxHost& host_;
    bool forwardAll_;
};

struct LibraryApi {
    Library& lib;
    BoxHost& host;
    const std::map<std::string, std::pair<unsigned, unsigned>>* starts;

    void mark(const std::string& text) {
        if (starts != nullptr && text.starts_with("case ")) {
            const auto found = starts->find(text.substr(5));
            if (found != starts->end()) {
                host.assume(static_cast<std::uint8_t>(found->second.first),
                            static_cast<std::uint8_t>(found->second.second));
            }
        }
        host.mark(text);
    }
    void init(std::int32_t base, std::int32_t channels) { lib.DMXINIT(base, channels, 0); }
    std::int32_t drive(std::int32_t base, std::int32_t parameter) {
        std::int32_t result = -1;
        lib.DMXDRIVE(base, parameter, result);
        return result;
    }
    void drive2(std::int32_t base, std::int32_t parameter, std::int32_t& result) {
        lib.DMXDRIVE2(base, parameter, result);
    }
    void send(std::int32_t base, std::int32_t* levels) { lib.DMXSEND(base, levels); }
    void send2(std::int32_t base, std::int32_t* levels) { lib.DMXSEND2(base, levels); }
    void sense(std::int32_t base, std::int32_t& result, std::int32_t& flag) {
        lib.DMXSENSE(base, result, flag);
    }
    void ident(std::int32_t base, std::int32_t& result, std::int32_t& kind, std::int32_t& major,
               std::int32_t& minor, std::int32_t& id) {
        lib.DMXIDENT(base, result, kind, major, minor, id);
    }
    void rev(std::int32_t base, std::int32_t& length, std::int32_t* text) {
        lib.DMXREV(base, length, text);
    }
    void capture(std::int32_t base, std::int32_t& startCode, std::int32_t& count,
                 std::int32_t* levels) {
        lib.DMXCAPTURE(base, startCode, count, levels);
    }
    void capture2(std::int32_t base, std::int32_t& startCode, std::int32_t& count,
                  std::int32_t* levels) {
        lib.DMXCAPTURE2(base, startCode, count, levels);
    }
    void standard(std::int32_t base) { lib.DMXSTANDARD(base); }
    void relax(std::int32_t base) { lib.DMXRELAX(base); }
    void demo(std::int32_t base) { lib.DMXDEMO(base); }
};

/// "PATH/NAME" -> the Data and Control bytes of the "C" line after its mark.
std::map<std::string, std::pair<unsigned, unsigned>> caseStarts(const char* path) {
    std::map<std::string, std::pair<unsigned, unsigned>> starts;
    std::ifstream in(path);
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        if (line.starts_with("M case ")) {
            current = line.substr(7);
        } else if (line.starts_with("C ") && !current.empty()) {
            // "C 0xDD 0xCC"
            char* end = nullptr;
            const unsigned long data = std::strtoul(line.c_str() + 2, &end, 16);
            const unsigned long control = std::strtoul(end, nullptr, 16);
            starts[current] = {static_cast<unsigned>(data), static_cast<unsigned>(control)};
            current.clear();
        }
    }
    return starts;
}

void run(BoxHost& host, bool forwardAll, const std::string& path,
         const std::map<std::string, std::pair<unsigned, unsigned>>* starts, const char* tag) {
    QemuPort port(host, forwardAll);
    sim::FloatingMemory memory;
    Library lib(port, memory);
    LibraryApi api{lib, host, starts};
    api.mark("open " + path);
    api.init(kBase, 8);
    for (const Case& c : kCases) {
        std::printf("%s %s/%s\n", tag, path.c_str(), runCase(api, c, path + "/").c_str());
    }
    api.mark("done " + path);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s GUEST_LOG OUT_LOG\n", argv[0]);
        return 2;
    }
    const auto starts = caseStarts(argv[1]);
    std::FILE* out = std::fopen(argv[2], "w");
    std::FILE* scratch = std::fopen("/dev/null", "w");
    if (out == nullptr || scratch == nullptr) {
        (void)std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    for (const std::string path : {"raw", "ppdev"}) {
        BoxHost host(out, {});
        run(host, false, path, &starts, "result");
        host.finish();
        BoxHost plain(scratch, {});
        run(plain, true, path, nullptr, "sim-result");
    }
    (void)std::fclose(out);
    (void)std::fclose(scratch);
    return 0;
}
