// embed: lumenio::Library inside a C++ program, over hardware access of the
// program's own (lumenio::core, <lumenio/library.hpp>).
//
// The exports of <lumenio.h> run one process-wide Library over the
// machine's ports and memory. A program that reaches its interface some
// other way (a USB-to-parallel adapter, a remote I/O server, a model of the
// box) builds its own Library over two seams: PortIo for the printer-port
// registers and PhysicalMemory for the card window. Here both are a bus with
// nothing on it, which logs every register access.
#include <lumenio/library.hpp>

#include <cstdint>
#include <cstdio>

namespace {

/// Port I/O with nothing attached: reads float high, writes are logged.
class LoggingPorts final : public lumenio::PortIo {
  public:
    std::uint8_t in(std::uint16_t address) noexcept override {
        ++reads_;
        static_cast<void>(address);
        return 0xFF;
    }
    void out(std::uint16_t address, std::uint8_t value) noexcept override {
        std::printf("  out 0x%03X <- 0x%02X\n", static_cast<unsigned>(address),
                    static_cast<unsigned>(value));
    }
    [[nodiscard]] unsigned long reads() const { return reads_; }

  private:
    unsigned long reads_ = 0;
};

/// No card anywhere.
class NoMemory final : public lumenio::PhysicalMemory {
  public:
    std::uint8_t read(std::uint32_t /*address*/) noexcept override { return 0xFF; }
    void write(std::uint32_t /*address*/, std::uint8_t /*value*/) noexcept override {}
};

} // namespace

int main() {
    LoggingPorts ports;
    NoMemory memory;
    lumenio::Library library(ports, memory);

    const std::int32_t port = 0x378;
    std::puts("DMXINIT puts the link into its idle state:");
    library.DMXINIT(port, 512, 0);

    std::puts("DMXSENSE sends the sense request and waits for an answer:");
    std::int32_t result = 0;
    std::int32_t flag = 0;
    library.DMXSENSE(port, result, flag);
    std::printf("result 0x%X after %lu status reads: nothing answers\n",
                static_cast<unsigned>(result), ports.reads());
    const lumenio::LptSlot& slot = library.slots().lpt.at(0);
    std::printf("slot 0x378: online %d\n", static_cast<int>(slot.online));
    return (result & NOT_RESPONDING) != 0 && slot.online == 0 ? 0 : 1;
}
