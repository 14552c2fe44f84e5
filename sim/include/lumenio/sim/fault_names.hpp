// The names a person gives the faults of the simulated box and card: the
// tool's `trace --fault` and the kernel step's box read the same words.
#ifndef LUMENIO_SIM_FAULT_NAMES_HPP
#define LUMENIO_SIM_FAULT_NAMES_HPP

#include <lumenio/sim/box.hpp>
#include <lumenio/sim/card.hpp>

#include <array>
#include <string_view>

namespace lumenio::sim {

/// A fault and the name it is given.
template <class Fault> struct FaultName {
    std::string_view name;
    Fault fault;
};

/// Every fault of the box but None, with its name.
inline constexpr std::array<FaultName<BoxFault>, 9> kBoxFaultNames{{
    {"ack-stuck-low", BoxFault::NotReady},
    {"never-acknowledges", BoxFault::NotTaken},
    {"never-releases-ack", BoxFault::NotReleased},
    {"busy-stuck-low", BoxFault::BusyStuckLow},
    {"busy-stuck-high", BoxFault::BusyStuckHigh},
    {"stops-ready-after", BoxFault::StopsReadyAfter},
    {"reply-stalls-after", BoxFault::ReplyStallsAfter},
    {"sends-forever", BoxFault::SendsForever},
    {"unplugged", BoxFault::Unplugged},
}};

/// Every fault of the card but None, with its name.
inline constexpr std::array<FaultName<CardFault>, 4> kCardFaultNames{{
    {"wrong-signature", CardFault::WrongSignature},
    {"request-stuck", CardFault::RequestStuck},
    {"wrong-reply", CardFault::WrongReply},
    {"absent", CardFault::Absent},
}};

} // namespace lumenio::sim

#endif
