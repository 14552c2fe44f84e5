// A plain OLA client, the yardstick of bench/bridge_cost.py: it registers
// one universe with olad and takes its frames, and nothing else. With
// --print it writes one line per frame to standard output, the first two
// channels as a sequence number ("SEQ\n", channel 1 the low byte), so that
// the script can time it side by side with the bridge's JSON stream.
//
//   lumenio-ola-plain-client [--ola-port P] [--universe N] [--print]
#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/Logging.h>
#include <ola/client/ClientTypes.h>
#include <ola/client/OlaClient.h>
#include <ola/client/Result.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool print = false;
unsigned universe = 1;
bool failed = false;
ola::io::SelectServer* server = nullptr;

void frame(const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& data) {
    if (metadata.universe != universe || !print || data.Size() < 2) {
        return;
    }
    const unsigned seq = data.Get(0) | (static_cast<unsigned>(data.Get(1)) << 8U);
    (void)std::printf("%u\n", seq);
    (void)std::fflush(stdout);
}

void registered(const ola::client::Result& result) {
    if (!result.Success()) {
        (void)std::fprintf(stderr, "plain client: %s\n", result.Error().c_str());
        failed = true;
        server->Terminate();
        return;
    }
    (void)std::fprintf(stderr, "plain client: registered\n");
}

void stop(int /*sig*/) {
    if (server != nullptr) {
        server->Terminate();
    }
}

} // namespace

int main(int argc, char** argv) {
    unsigned port = 9010;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--print") {
            print = true;
        } else if (arg == "--ola-port" && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--universe" && i + 1 < argc) {
            universe = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            (void)std::fprintf(stderr, "usage: %s [--ola-port P] [--universe N] [--print]\n",
                               argv[0]);
            return 2;
        }
    }
    ola::InitLogging(ola::OLA_LOG_WARN, ola::OLA_LOG_STDERR);
    // Connected as the bridge connects: loopback, TCP_NODELAY.
    const ola::network::IPV4SocketAddress address(ola::network::IPV4Address::Loopback(),
                                                  static_cast<std::uint16_t>(port));
    ola::network::TCPSocket* tcp = ola::network::TCPSocket::Connect(address);
    if (tcp == nullptr) {
        (void)std::fprintf(stderr, "plain client: cannot connect to olad on port %u\n", port);
        return 1;
    }
    tcp->SetNoDelay();
    // The socket lives as long as the process; its exit closes it.
    ola::io::ConnectedDescriptor* const socket = tcp;
    ola::io::SelectServer ss;
    server = &ss;
    ola::client::OlaClient client(socket);
    ss.AddReadDescriptor(socket);
    if (!client.Setup()) {
        (void)std::fprintf(stderr, "plain client: setup failed\n");
        server = nullptr;
        return 1;
    }
    (void)std::signal(SIGTERM, stop);
    (void)std::signal(SIGINT, stop);
    client.SetDMXCallback(ola::NewCallback(&frame));
    client.RegisterUniverse(universe, ola::client::REGISTER, ola::NewSingleCallback(&registered));
    ss.Run();
    ss.RemoveReadDescriptor(socket);
    client.Stop();
    server = nullptr;
    return failed ? 1 : 0;
}
