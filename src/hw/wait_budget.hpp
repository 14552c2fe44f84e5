// The reads one wait of the core makes before it times out: the poll
// budget users are told of (kPollBudget, lumenio/slots.hpp) in every build
// but one. The fuzz target's own build of the core (fuzz/CMakeLists.txt)
// defines LUMENIO_FUZZ_POLL_BUDGET to a few hundred, so that a timed-out
// wait costs that many reads instead of two million; every path of the core
// is the same with either budget.
#ifndef LUMENIO_HW_WAIT_BUDGET_HPP
#define LUMENIO_HW_WAIT_BUDGET_HPP

#include <lumenio/slots.hpp>

#include <cstdint>

namespace lumenio::hw {

#ifdef LUMENIO_FUZZ_POLL_BUDGET
inline constexpr std::int32_t kWaitBudget = LUMENIO_FUZZ_POLL_BUDGET;
#else
inline constexpr std::int32_t kWaitBudget = kPollBudget;
#endif

} // namespace lumenio::hw

#endif
