// The benchmark cases over simulated hardware (sim_cases.cpp).
#ifndef LUMENIO_BENCH_SIM_CASES_HPP
#define LUMENIO_BENCH_SIM_CASES_HPP

namespace lumenio::bench {

/// Registers the sim/ and dropin/ cases with Google Benchmark.
void registerSimCases();

} // namespace lumenio::bench

#endif
