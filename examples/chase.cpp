// chase: the same session as chase.c, from C++.
//
// <lumenio.h> is a C header; every argument is the address of a 32-bit
// integer. A thin class that owns the variables keeps that out of the rest
// of the program.
//
//     chase-cpp [box-base [card-window]]      (defaults 0x378 and 0xD00)
#include <lumenio.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs a short chase on two interfaces through the C exports, with Interface holding the port
// number and lending its address to each call. Construction registers the port; main then senses,
// identifies and drives it, in that order. Both ports are tried even if the first fails, but
// frames go out only when both are ready. A last sense on each port decides the exit status.
constexpr std::int32_t kChannels = 24;
constexpr int kFrames = 48;

// The default kind means unidentified; identify() returns no Identity at all in that case, so
// callers never see it.
struct Identity {
    std::int32_t kind = LUMENIO_KIND_NONE;
    std::string version;
    std::string text;
};

// Holds nothing but the port number. When the vector in main grows and copies its elements, the
// registering constructor does not run again.
class Interface {
  public:
    explicit Interface(std::int32_t port) : port_(port) {
        std::int32_t channels = kChannels;
        std::int32_t mode = 0;
        DMXINIT(&port_, &channels, &mode);
    }

    /// DMXSENSE's result: 0, or error bits and NOT_RESPONDING.
    std::int32_t sense() {
        std::int32_t result = 0;
        std::int32_t flag = 0;
        DMXSENSE(&port_, &result, &flag);
        return result;
    }

    // Returns nullopt when identification fails, otherwise the kind, version and the interface's
    // own text.
    std::optional<Identity> identify() {
        std::int32_t result = -1;
        std::int32_t kind = LUMENIO_KIND_NONE;
        std::int32_t major = 0;
        std::int32_t minor = 0;
        std::int32_t number = 0;
        DMXIDENT(&port_, &result, &kind, &major, &minor, &number);
        // result 0 and no kind: an offline slot, or a card that failed its checks.
        if (result != 0 || kind == LUMENIO_KIND_NONE) {
            return std::nullopt;
        }
        Identity identity{kind, {}, {}};
        // The version arrives as character codes: major holds one, minor packs two, the first in
        // the high byte. A major of 0x34 and a minor of 0x3132 give "4.12".
        identity.version = {static_cast<char>(major), '.', static_cast<char>(minor >> 8),
                            static_cast<char>(minor & 0xFF)};
        std::array<std::int32_t, LUMENIO_MAX_REPLY_LENGTH> text{};
        std::int32_t length = 0;
        DMXREV(&port_, &length, text.data());
        for (std::int32_t i = 0; i < length; ++i) {
            // Each element carries one character in its low byte. The checked at() throws if
            // length ever exceeds the array.
            identity.text += static_cast<char>(text.at(static_cast<std::size_t>(i)) & 0xFF);
        }
        return identity;
    }

    bool drive() {
        std::int32_t parameter = 0;
        std::int32_t result = -1;
        DMXDRIVE(&port_, &parameter, &result);
        return result == LUMENIO_DRIVE_STARTED;
    }

    /// DMXSEND reads channelCount elements: the vector holds at least that many.
    void send(std::vector<std::int32_t>& levels) { DMXSEND(&port_, levels.data()); }

    [[nodiscard]] std::int32_t port() const { return port_; }

  private:
    std::int32_t port_;
};

// Goes back to decimal after the value, so that the kind and the counts printed later are not
// shown in hex.
std::ostream& hex(std::ostream& out, std::int32_t value) {
    return out << "0x" << std::uppercase << std::hex << value << std::dec;
}

} // namespace

int main(int argc, char** argv) {
    std::array<std::int32_t, 2> ports{0x378, 0xD00};
    for (int i = 1; i < argc && i <= 2; ++i) {
        // Base 0 lets strtol accept 0x378 as well as 888; text that is not a number gives 0. With
        // one argument the card window keeps its default.
        ports.at(static_cast<std::size_t>(i - 1)) =
            static_cast<std::int32_t>(std::strtol(argv[i], nullptr, 0));
    }

    std::vector<Interface> interfaces;
    bool ok = true;
    for (const std::int32_t port : ports) {
        // This reference is valid only until the next emplace_back, which may move the elements,
        // so it is not kept beyond this pass.
        Interface& interface = interfaces.emplace_back(port);
        if ((interface.sense() & NOT_RESPONDING) != 0) {
            hex(std::cout, port) << ": not responding\n";
            ok = false;
            continue;
        }
        const std::optional<Identity> identity = interface.identify();
        if (!identity) {
            hex(std::cout, port) << ": identification failed\n";
            ok = false;
            continue;
        }
        hex(std::cout, port) << ": kind " << identity->kind << ", version " << identity->version
                             << ", \"" << identity->text << "\"\n";
        if (!interface.drive()) {
            hex(std::cout, port) << ": output did not start\n";
            ok = false;
        }
    }
    if (!ok) {
        return EXIT_FAILURE;
    }

    std::vector<std::int32_t> levels(kChannels);
    for (int frame = 0; frame < kFrames; ++frame) {
        for (std::int32_t i = 0; i < kChannels; ++i) {
            // The lit channel wraps after 24 frames, so 48 frames make two passes; frame 30 lights
            // index 6.
            levels.at(static_cast<std::size_t>(i)) = i == frame % kChannels ? 255 : 0;
        }
        for (Interface& interface : interfaces) {
            interface.send(levels);
        }
    }
    for (Interface& interface : interfaces) {
        // Error bits are sticky, so one sense after the last frame still shows a timeout from any
        // earlier one.
        if (const std::int32_t bits = interface.sense(); bits != 0) {
            hex(std::cout, interface.port()) << ": error bits ";
            hex(std::cout, bits) << " after the chase\n";
            ok = false;
        }
    }
    if (ok) {
        std::cout << "sent " << kFrames << " frames of " << kChannels << " channels\n";
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
