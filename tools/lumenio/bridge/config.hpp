// The mappings of one bridge process: which OLA universe goes to which
// interface, each with its own loss policy, loss timeout and rate. They come
// from the command line (PORT..., --map) or from a configuration file
// (--config FILE), a strict key file:
//
//     # a comment; blank lines are ignored
//     [bridge]
//     ola-port = 9010
//     stats-interval = 0
//
//     [interface 0x378]
//     universe = 1
//     input-universe = 2
//     on-loss = hold
//     loss-timeout = 2.5
//     max-rate = 44
//     channels = 512
//     drive-parameter = 0
//
// Every key is known, every value checked; an unknown key or section, a value
// out of range, a second section for one interface, or two mappings that use
// one universe are refused with the file's name, the line and a fix.
#ifndef LUMENIO_TOOLS_BRIDGE_CONFIG_HPP
#define LUMENIO_TOOLS_BRIDGE_CONFIG_HPP

#include "bridge/bridge.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumenio::bridge {

/// The installed configuration file of the service.
inline constexpr const char* kDefaultConfigPath = "/etc/lumenio/bridge.conf";

/// A mapping, or a setting of the whole bridge, that cannot be used. what()
/// is the whole message: "FILE:LINE: problem (fix)", or "--map MAPPING: ...".
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One universe <-> interface mapping.
struct Mapping {
    BridgeOptions options; ///< port, universes, loss, rate, channels, drive parameter
    std::string where;     ///< "FILE:LINE" of its section, or "--map MAPPING"
};

/// Settings of the whole process, the same for every mapping.
struct BridgeSettings {
    std::uint16_t olaPort = kDefaultOlaPort;
    std::chrono::milliseconds statsInterval{0};
    std::optional<std::string> statusSocket; ///< empty string: no status socket
    bool sim = false;
};

/// What a configuration file holds.
struct BridgeConfig {
    BridgeSettings settings;
    std::vector<Mapping> mappings;
};

/// Reads and checks a configuration file. `defaults` gives every mapping's
/// values before its section sets its own. Throws ConfigError.
BridgeConfig readConfigFile(const std::string& path, const BridgeOptions& defaults);
/// The same from text, `name` standing for the file in messages.
BridgeConfig parseConfig(std::string_view text, const std::string& name,
                         const BridgeOptions& defaults);

/// One --map: "PORT=UNIVERSE" then ",KEY=VALUE" with the keys of an
/// [interface] section, e.g. "0x278=2,on-loss=blackout,max-rate=30".
/// Throws ConfigError.
Mapping parseMapSpec(std::string_view mapping, const BridgeOptions& defaults);

/// Each interface at most once, each universe (output or input) used by one
/// mapping only. Throws ConfigError naming both places.
void checkMappings(const std::vector<Mapping>& mappings);

} // namespace lumenio::bridge

#endif
