// The cases of the kernel step's box boot, shared by the guest program
// (through the library's exports, on a real kernel, the simulated box behind
// QEMU's parallel port) and the reference on the build host (through a
// Library on the same box behind a model of QEMU's forwarding), so that both
// make the same calls with the same arguments and the same marks.
//
// Each case: a mark "case PATH/NAME" (the box is reset), the input frame
// where the operation reads one, DMXINIT (and DMXDRIVE before a send), then
// "op NAME FAULT AFTER" (the fault is set: after the set-up, as `lumenio
// trace --sim --fault` sets it) and the operation, then "op DMXSENSE none"
// (the fault cleared) and a sense for the error bits left, then "end". Its results go
// to `report` as one line of words.
#ifndef LUMENIO_TESTS_KERNEL_BOX_CASES_HPP
#define LUMENIO_TESTS_KERNEL_BOX_CASES_HPP

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::kernel_box {

inline constexpr std::int32_t kBase = 0x378;

enum class Op : std::uint8_t {
    Init,
    Sense,
    Ident,
    Rev,
    Drive,
    Send,
    SendRun, ///< four 512-channel frames: constant, ramp, all 0, all 255
    Capture,
    Standard,
    Relax,
    Drive2,
    Send2,
    Capture2,
    Demo,
};

struct Case {
    std::string_view name;
    Op op;
    std::string_view fault = "none";
    std::uint64_t after = 0;
    std::int32_t channels = 8;
    /// The box's input frame, "START_CODE LEVELS"; "ramp512": 512 levels.
    std::string_view input = {};
};

/// Levels of the one frame sent: distinct values, so that their order shows.
inline constexpr std::array<std::int32_t, 8> kLevels{0x01, 0x80, 0x55, 0xAA,
                                                     0xFF, 0x00, 0x3C, 0xC3};
inline constexpr std::string_view kInput8 = "0 10,20,30,40,50,60,70,80";

// Every operation that touches a box, without a fault; the operations of
// the card alone, which must not touch it; then each fault on the
// operations whose waits it reaches. The timed-out waits are the slow part
// of the boot (2,097,151 Status reads each), so each fault is tried where
// it ends a different wait rather than on every operation.
inline constexpr std::array kCases{
    Case{"init", Op::Init},
    Case{"sense", Op::Sense},
    Case{"ident", Op::Ident},
    Case{"rev", Op::Rev},
    Case{"drive", Op::Drive},
    Case{"send", Op::Send},
    Case{"capture", Op::Capture, "none", 0, 8, kInput8},
    Case{"capture-512", Op::Capture, "none", 0, 512, "ramp512"},
    Case{"standard", Op::Standard},
    Case{"relax", Op::Relax},
    Case{"frames", Op::SendRun, "none", 0, 512},
    Case{"drive2", Op::Drive2},
    Case{"send2", Op::Send2},
    Case{"capture2", Op::Capture2, "none", 0, 8, kInput8},
    Case{"demo", Op::Demo},
    Case{"sense-ack-stuck-low", Op::Sense, "ack-stuck-low"},
    Case{"drive-never-acknowledges", Op::Drive, "never-acknowledges"},
    Case{"ident-never-releases-ack", Op::Ident, "never-releases-ack"},
    Case{"send-busy-stuck-low", Op::Send, "busy-stuck-low"},
    Case{"drive-busy-stuck-high", Op::Drive, "busy-stuck-high"},
    Case{"send-stops-ready-after", Op::Send, "stops-ready-after", 3},
    Case{"rev-reply-stalls-after", Op::Rev, "reply-stalls-after", 5},
    Case{"capture-reply-stalls-after", Op::Capture, "reply-stalls-after", 9, 8, kInput8},
    Case{"ident-sends-forever", Op::Ident, "sends-forever"},
    Case{"capture-sends-forever", Op::Capture, "sends-forever", 0, 8, kInput8},
    Case{"standard-never-acknowledges", Op::Standard, "never-acknowledges"},
    Case{"relax-never-releases-ack", Op::Relax, "never-releases-ack"},
    Case{"sense-unplugged", Op::Sense, "unplugged"},
    Case{"send-unplugged", Op::Send, "unplugged"},
};

inline std::string hexOf(const std::int32_t* values, std::int32_t count) {
    std::string out;
    for (std::int32_t i = 0; i < count; ++i) {
        std::array<char, 4> two{};
        (void)std::snprintf(two.data(), two.size(), "%02X",
                            static_cast<unsigned>(values[i]) & 0xFFU);
        out += two.data();
    }
    return out.empty() ? "-" : out;
}

/// The 512 levels of the "ramp512" input: every value, in a scrambled order.
inline std::string ramp512() {
    std::string out;
    for (int i = 0; i < 512; ++i) {
        out += (i == 0 ? "" : ",") + std::to_string((i * 7 + 3) & 0xFF);
    }
    return out;
}

/// The frames of Op::SendRun, channel 1 first.
inline std::vector<std::vector<std::int32_t>> runFrames() {
    std::vector<std::vector<std::int32_t>> frames(4, std::vector<std::int32_t>(512));
    for (std::size_t i = 0; i < 512; ++i) {
        frames[0][i] = 0x5A;
        frames[1][i] = static_cast<std::int32_t>(i & 0xFFU);
        frames[2][i] = 0;
        frames[3][i] = 255;
    }
    return frames;
}

inline std::string_view opName(Op op) {
    static constexpr std::array<std::string_view, 14> kNames{
        "DMXINIT",    "DMXSENSE",    "DMXIDENT", "DMXREV",    "DMXDRIVE", "DMXSEND",     "DMXSEND",
        "DMXCAPTURE", "DMXSTANDARD", "DMXRELAX", "DMXDRIVE2", "DMXSEND2", "DMXCAPTURE2", "DMXDEMO"};
    return kNames.at(static_cast<std::size_t>(op));
}

/// Runs one case over `api` (the library's calls by their export names in
/// lower case, plus mark(text)); `prefix` is "raw/" or "ppdev/".
template <class Api> std::string runCase(Api& api, const Case& c, std::string_view prefix) {
    api.mark("case " + std::string(prefix) + std::string(c.name));
    if (c.input == "ramp512") {
        api.mark("input 204 " + ramp512());
    } else if (!c.input.empty()) {
        api.mark("input " + std::string(c.input));
    }
    std::string result;
    api.init(kBase, c.channels);
    if (c.op == Op::Send || c.op == Op::SendRun) {
        result += "set-up " + std::to_string(api.drive(kBase, 0)) + " ";
    }
    api.mark("op " + std::string(opName(c.op)) + " " + std::string(c.fault) + " " +
             std::to_string(c.after));
    std::vector<std::int32_t> buffer(600, -1);
    std::int32_t a = -1;
    std::int32_t b = -1;
    switch (c.op) {
    case Op::Init:
        api.init(kBase, c.channels);
        break;
    case Op::Sense:
        api.sense(kBase, a, b);
        result += std::to_string(a) + " " + std::to_string(b);
        break;
    case Op::Ident: {
        std::array<std::int32_t, 4> v{-1, -1, 0, -1};
        api.ident(kBase, a, v[0], v[1], v[2], v[3]);
        result += std::to_string(a);
        for (const std::int32_t x : v) {
            result += " " + std::to_string(x);
        }
        break;
    }
    case Op::Rev:
        api.rev(kBase, a, buffer.data());
        result += std::to_string(a) + " " + hexOf(buffer.data(), a > 0 ? a : 0);
        break;
    case Op::Drive:
        result += std::to_string(api.drive(kBase, 0));
        break;
    case Op::Send: {
        std::vector<std::int32_t> levels(kLevels.begin(), kLevels.end());
        api.send(kBase, levels.data());
        result += "sent " + hexOf(levels.data(), c.channels);
        break;
    }
    case Op::SendRun:
        for (std::vector<std::int32_t>& frame : runFrames()) {
            api.send(kBase, frame.data());
        }
        result += "sent 4 frames";
        break;
    case Op::Capture:
    case Op::Capture2:
        if (c.op == Op::Capture) {
            api.capture(kBase, a, b, buffer.data());
        } else {
            api.capture2(kBase, a, b, buffer.data());
        }
        result += std::to_string(a) + " " + std::to_string(b) + " " +
                  hexOf(buffer.data(), b > 0 && b <= 512 ? b : 0);
        break;
    case Op::Standard:
        api.standard(kBase);
        break;
    case Op::Relax:
        api.relax(kBase);
        break;
    case Op::Drive2:
        a = 7;
        api.drive2(kBase, 0, a);
        result += std::to_string(a);
        break;
    case Op::Send2: {
        std::vector<std::int32_t> levels(kLevels.begin(), kLevels.end());
        api.send2(kBase, levels.data());
        break;
    }
    case Op::Demo:
        api.demo(kBase);
        break;
    }
    // The sticky error bits the operation left, with the fault cleared.
    api.mark("op DMXSENSE none 0");
    api.sense(kBase, a, b);
    api.mark("end");
    return std::string(c.name) + " " + std::string(opName(c.op)) + " " + result + " then " +
           std::to_string(a);
}

} // namespace lumenio::kernel_box

#endif
