#include "bridge/ola_client.hpp"

#include <ola/Callback.h>
#include <ola/Clock.h>
#include <ola/DmxBuffer.h>
#include <ola/client/ClientArgs.h>
#include <ola/client/ClientTypes.h>
#include <ola/client/OlaClient.h>
#include <ola/client/Result.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/IPV4Address.h>
#include <ola/network/SocketAddress.h>
#include <ola/network/TCPSocket.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

namespace lumenio::bridge {

struct OlaClient::State {
    OlaClient* owner = nullptr;
    std::uint16_t olaPort = 0;
    unsigned universe = 0;
    std::optional<unsigned> inputUniverse;
    FrameMailbox* mailbox = nullptr;
    Report report;

    ola::io::SelectServer ss;
    std::unique_ptr<ola::io::ConnectedDescriptor> socket;
    std::unique_ptr<ola::client::OlaClient> client;
    std::chrono::milliseconds backoff = kMinBackoff;
    bool everConnected = false;
    bool stopping = false;
    bool polled = false; // the socket is in the select server's read set
    // The close handler handed to the client. The client neither runs nor
    // frees it when we stop it ourselves; a handler that ran has freed itself.
    ola::SingleUseCallback0<void>* closeHandler = nullptr;
    bool retrying = false; // an outage has been reported and not yet ended
    bool answered = false; // an RPC of this connection succeeded

    // OlaThread::Caller: an eventfd in the select server's read set that
    // the mailbox's poke() writes to, ending a wait().
    int wakeFd = -1;
    std::unique_ptr<ola::io::UnmanagedFileDescriptor> wake;

    // The newest captured frame waiting for the select server thread.
    std::mutex inputMutex;
    std::vector<std::uint8_t> pendingInput;
    bool inputPending = false;

    void connect() {
        if (stopping) {
            return;
        }
        const ola::network::IPV4SocketAddress address(ola::network::IPV4Address::Loopback(),
                                                      olaPort);
        ola::network::TCPSocket* tcp = ola::network::TCPSocket::Connect(address);
        if (tcp == nullptr) {
            retryLater("cannot connect to olad on port " + std::to_string(olaPort));
            return;
        }
        tcp->SetNoDelay();
        socket.reset(tcp);
        client = std::make_unique<ola::client::OlaClient>(socket.get());
        polled = ss.AddReadDescriptor(socket.get());
        if (!client->Setup()) {
            disconnect();
            retryLater("olad client setup failed");
            return;
        }
        closeHandler = ola::NewSingleCallback(this, &State::closed);
        client->SetCloseHandler(closeHandler);
        client->SetDMXCallback(ola::NewCallback(this, &State::dmx));
        registerUniverse(universe);
        if (inputUniverse) {
            // Registering keeps the input universe in existence in olad even
            // when no other client listens to it; its frames are not ours.
            registerUniverse(*inputUniverse);
        }
        answered = false;
    }

    // The first RPC of a connection that succeeds: only now does the daemon
    // at the other end count as olad. A daemon that accepts and closes, or
    // never answers, keeps the back-off growing.
    void established() {
        if (answered) {
            return;
        }
        answered = true;
        if (everConnected) {
            owner->reconnects_.fetch_add(1);
        }
        everConnected = true;
        backoff = kMinBackoff;
        retrying = false;
        owner->connected_.store(true);
        report("connected to olad on port " + std::to_string(olaPort));
    }

    void registerUniverse(unsigned id) {
        client->RegisterUniverse(id, ola::client::REGISTER,
                                 ola::NewSingleCallback(this, &State::registered, id));
    }

    // NOLINTNEXTLINE(readability-make-member-function-const): OLA binds non-const methods
    void registered(unsigned id, const ola::client::Result& result) {
        if (!result.Success()) {
            report("olad refused universe " + std::to_string(id) + ": " + result.Error());
            return;
        }
        established();
    }

    // NOLINTNEXTLINE(readability-make-member-function-const): OLA binds non-const methods
    void dmx(const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& data) {
        if (metadata.universe != universe) {
            return;
        }
        mailbox->put(std::span<const std::uint8_t>(data.GetRaw(), data.Size()));
    }

    // Runs inside the client's read path, while the socket's descriptor is
    // still valid: take it out of the poller now (once it is closed the
    // poller can no longer find it, and a new socket that gets the same
    // descriptor number would be refused), tear down on the next loop turn.
    void closed() {
        closeHandler = nullptr; // runs once and frees itself
        owner->connected_.store(false);
        if (socket && polled) {
            ss.RemoveReadDescriptor(socket.get());
            polled = false;
        }
        ss.Execute(ola::NewSingleCallback(this, &State::lost));
    }

    void lost() {
        disconnect();
        retryLater("connection to olad lost");
    }

    // Out of the poller first, while the descriptor is still valid: the
    // client's Stop() closes it, after which the poller can no longer find
    // it and would keep an entry that points at the socket deleted below. An
    // event for it already collected in the same poll turn (shutdown runs
    // inside one) would then be delivered to freed memory, and a new socket
    // that gets the same descriptor number would be refused.
    void disconnect() {
        owner->connected_.store(false);
        if (socket && polled) {
            ss.RemoveReadDescriptor(socket.get());
            polled = false;
        }
        if (client) {
            client->Stop();
        }
        if (socket) {
            socket->Close();
        }
        client.reset();
        socket.reset();
        delete closeHandler; // never ran: nobody else frees it
        closeHandler = nullptr;
    }

    void retryLater(const std::string& why) {
        if (stopping) {
            return;
        }
        if (!retrying) {
            report(why + "; retrying with back-off");
        }
        retrying = true;
        ss.RegisterSingleTimeout(static_cast<unsigned>(backoff.count()),
                                 ola::NewSingleCallback(this, &State::connect));
        backoff = std::min(backoff * 2, kMaxBackoff);
    }

    void flushInput() {
        std::vector<std::uint8_t> levels;
        {
            std::lock_guard lock(inputMutex);
            if (!inputPending) {
                return;
            }
            inputPending = false;
            levels.swap(pendingInput);
        }
        if (!client || !inputUniverse || stopping) {
            return;
        }
        const ola::DmxBuffer buffer(levels.data(), static_cast<unsigned>(levels.size()));
        client->SendDMX(*inputUniverse, buffer, ola::client::SendDMXArgs());
        owner->framesToOla_.fetch_add(1);
    }

    void shutdown() {
        stopping = true;
        disconnect();
        ss.Terminate();
    }

    // NOLINTNEXTLINE(readability-make-member-function-const): OLA binds non-const methods
    void woken() {
        std::uint64_t count = 0;
        while (read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
};

OlaClient::OlaClient(std::uint16_t olaPort, unsigned universe,
                     std::optional<unsigned> inputUniverse, OlaThread thread)
    : state_(std::make_unique<State>()), where_(thread) {
    state_->owner = this;
    state_->olaPort = olaPort;
    state_->universe = universe;
    state_->inputUniverse = inputUniverse;
}

OlaClient::~OlaClient() {
    stop();
}

void OlaClient::start(FrameMailbox& mailbox, Report report) {
    if (thread_.joinable() || started_) {
        return;
    }
    state_->mailbox = &mailbox;
    state_->report = std::move(report);
    state_->ss.Execute(ola::NewSingleCallback(state_.get(), &State::connect));
    if (where_ == OlaThread::Own) {
        thread_ = std::thread([this] { state_->ss.Run(); });
        return;
    }
    started_ = true;
    State& s = *state_;
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) {
        // wait() still ends at its deadline, a poke only later
        s.report("no eventfd for the OLA side: " + std::generic_category().message(errno));
        return;
    }
    s.wake = std::make_unique<ola::io::UnmanagedFileDescriptor>(s.wakeFd);
    s.wake->SetOnData(ola::NewCallback(&s, &State::woken));
    s.ss.AddReadDescriptor(s.wake.get());
    mailbox.setWaker([fd = s.wakeFd] {
        const std::uint64_t one = 1;
        // A full counter (it cannot be) would still wake the reader.
        [[maybe_unused]] const ssize_t wrote = write(fd, &one, sizeof one);
    });
}

void OlaClient::stop() {
    if (started_) {
        started_ = false;
        State& s = *state_;
        s.mailbox->setWaker({});
        s.shutdown();
        s.ss.DrainCallbacks(); // with stopping set they only free themselves
        if (s.wake) {
            s.ss.RemoveReadDescriptor(s.wake.get());
            s.wake.reset();
        }
        if (s.wakeFd >= 0) {
            close(s.wakeFd);
            s.wakeFd = -1;
        }
        return;
    }
    if (!thread_.joinable()) {
        return;
    }
    state_->ss.Execute(ola::NewSingleCallback(state_.get(), &State::shutdown));
    thread_.join();
}

std::optional<std::vector<std::uint8_t>>
OlaClient::wait(FrameMailbox& mailbox, std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::time_point hold) {
    if (!started_) {
        return OlaSide::wait(mailbox, deadline, hold);
    }
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto until = deadline;
        if (const auto due = mailbox.due(now, hold)) {
            until = std::min(until, *due);
        }
        if (until <= now) {
            break;
        }
        // The poller sleeps whole milliseconds: rounded up, so that it
        // does not spin through the last one.
        const auto block = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        state_->ss.RunOnce(
            ola::TimeInterval(static_cast<std::int64_t>(std::chrono::microseconds(block).count())));
    }
    return mailbox.waitUntil(std::chrono::steady_clock::time_point::min());
}

void OlaClient::sendInput(const std::vector<std::uint8_t>& levels) {
    {
        std::lock_guard lock(state_->inputMutex);
        state_->pendingInput = levels;
        if (state_->inputPending) {
            return; // a flush is already on its way and will take these levels
        }
        state_->inputPending = true;
    }
    state_->ss.Execute(ola::NewSingleCallback(state_.get(), &State::flushInput));
}

} // namespace lumenio::bridge
