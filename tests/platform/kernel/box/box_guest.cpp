// The guest program of the kernel step's box boot: runs inside the virtual
// machine, where the simulated box answers behind QEMU's parallel port at
// 0x378 (shim.c), and drives it through the shared library's exports as an
// application would.
//
//   mark TEXT      write TEXT and a newline to the second serial port and
//                  wait until it is sent: the box host takes it as a mark
//                  (box_host.hpp) before the next access
//   cases PATH     every case of cases.hpp, PATH ("raw" or "ppdev") naming
//                  them; prints "guest: result PATH/NAME ..." for each
//
// Every line it prints for the host starts with "guest:".
#include "cases.hpp"
#include "mark.hpp"

#include <lumenio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace lumenio::kernel_box;

struct ExportApi {
    static void mark(const std::string& text) { lumenio::kernel_guest::mark(text); }
    static void init(std::int32_t base, std::int32_t channels) {
        std::int32_t mode = 0;
        DMXINIT(&base, &channels, &mode);
    }
    static std::int32_t drive(std::int32_t base, std::int32_t parameter) {
        std::int32_t result = -1;
        DMXDRIVE(&base, &parameter, &result);
        return result;
    }
    static void drive2(std::int32_t base, std::int32_t parameter, std::int32_t& result) {
        DMXDRIVE2(&base, &parameter, &result);
    }
    static void send(std::int32_t base, std::int32_t* levels) { DMXSEND(&base, levels); }
    static void send2(std::int32_t base, std::int32_t* levels) { DMXSEND2(&base, levels); }
    static void sense(std::int32_t base, std::int32_t& result, std::int32_t& flag) {
        DMXSENSE(&base, &result, &flag);
    }
    static void ident(std::int32_t base, std::int32_t& result, std::int32_t& kind,
                      std::int32_t& major, std::int32_t& minor, std::int32_t& id) {
        DMXIDENT(&base, &result, &kind, &major, &minor, &id);
    }
    static void rev(std::int32_t base, std::int32_t& length, std::int32_t* text) {
        DMXREV(&base, &length, text);
    }
    static void capture(std::int32_t base, std::int32_t& startCode, std::int32_t& count,
                        std::int32_t* levels) {
        DMXCAPTURE(&base, &startCode, &count, levels);
    }
    static void capture2(std::int32_t base, std::int32_t& startCode, std::int32_t& count,
                         std::int32_t* levels) {
        DMXCAPTURE2(&base, &startCode, &count, levels);
    }
    static void standard(std::int32_t base) { DMXSTANDARD(&base); }
    static void relax(std::int32_t base) { DMXRELAX(&base); }
    static void demo(std::int32_t base) { DMXDEMO(&base); }
};

int cases(const std::string& path) {
    ExportApi api;
    // The first DMXINIT opens the port (through ppdev, the kernel's claim
    // writes the lines); the cases follow.
    ExportApi::mark("open " + path);
    ExportApi::init(kBase, 8);
    for (const Case& c : kCases) {
        const std::string line = runCase(api, c, path + "/");
        std::printf("guest: result %s/%s\n", path.c_str(), line.c_str());
    }
    ExportApi::mark("done " + path);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "mark" && argc == 3) {
        lumenio::kernel_guest::mark(argv[2]);
        return 0;
    }
    if (command == "cases" && argc == 3) {
        return cases(argv[2]);
    }
    (void)std::fprintf(stderr, "usage: %s mark TEXT | cases PATH\n", argv[0]);
    return 2;
}
