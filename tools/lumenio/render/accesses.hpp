// The register and window accesses of one operation, decoded into lines for
// people: which register, and what the access did.
#ifndef LUMENIO_TOOL_RENDER_ACCESSES_HPP
#define LUMENIO_TOOL_RENDER_ACCESSES_HPP

#include <lumenio/sim/sim.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace lumenio::tool {

/// How the parallel-port accesses of an operation read: what its Data
/// writes carry, and whether its Status reads carry the nibbles of a reply.
struct PortDecoding {
    enum class Data : std::uint8_t {
        Commands,      ///< command bytes (named) and other data bytes
        Levels,        ///< levels, channel 1 on
        DriveParameter ///< the drive parameter
    };
    Data data = Data::Commands;
    bool nibbles = false;
};

/// One recorded run of accesses with its decoding.
struct TraceLine {
    sim::Run run;
    std::string reg;     ///< Data, Status, Control, or the window offset
    std::string meaning; ///< what the access did
    std::uint32_t offset = 0;
    int group = 0; ///< window accesses that print as one line (see windowGroup)
};

/// Decodes the parallel-port accesses of one operation.
class PortDecoder {
  public:
    PortDecoder(PortDecoding decoding, std::uint16_t base, std::uint8_t control)
        : decoding_(decoding), base_(base), control_(control) {}

    TraceLine decode(const sim::Run& run);

  private:
    std::string dataMeaning(std::uint8_t value, std::uint64_t count);

    PortDecoding decoding_;
    std::uint16_t base_;
    std::uint8_t control_;
    std::uint64_t channel_ = 0;
};

/// Decodes one access to the card window `window`.
TraceLine decodeWindow(const sim::Run& run, std::uint32_t window);

/// "In", "Out", "Read", "Write".
std::string kindText(sim::AccessKind kind);
/// "Out   0x37A = 0x04" (with " x N" for a run of N).
std::string accessText(const sim::Run& run);

/// Prints the lines as a table, a group of consecutive window bytes as one
/// line.
void printLines(const std::vector<TraceLine>& lines);

} // namespace lumenio::tool

#endif
