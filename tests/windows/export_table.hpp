// The export table of lumenio.dll as applications see it: name, ordinal and
// argument count (each argument one 32-bit pointer, removed by the callee).
#ifndef LUMENIO_TESTS_WINDOWS_EXPORT_TABLE_HPP
#define LUMENIO_TESTS_WINDOWS_EXPORT_TABLE_HPP

#include <array>

namespace lumenio::testing {

struct ExportEntry {
    const char* name;
    int ordinal;
    int arguments;
};

inline constexpr std::array<ExportEntry, 20> kExports{{
    {"DMXINIT", 1, 3},      {"DMXDRIVE", 2, 3},     {"DMXSENSE", 3, 3},      {"DMXCAPTURE", 4, 4},
    {"DMXSEND", 5, 2},      {"DMXPTCSND", 6, 11},   {"DMXDELTACAP", 7, 4},   {"DMXIDENT", 8, 6},
    {"DMXREV", 9, 3},       {"LIBVER", 10, 1},      {"DMXSTANDARD", 11, 1},  {"DMXRELAX", 12, 1},
    {"DMXPTCHSD", 13, 20},  {"DMXDRIVE2", 14, 3},   {"DMXSEND2", 15, 2},     {"DMXPTCSND2", 16, 11},
    {"DMXPTCHSD2", 17, 20}, {"DMXCAPTURE2", 18, 4}, {"DMXDELTACAP2", 19, 4}, {"DMXDEMO", 20, 1},
}};

} // namespace lumenio::testing

#endif
