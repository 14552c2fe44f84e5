// A session: a lumenio::Library over either the built-in simulated hardware
// or the platform's own, and the operations of the library as calls that
// return their outcome as plain values.
//
// Every command builds its hardware through openSession(); the OLA bridge
// drives its interface through a Session too:
//
//     auto session = lumenio::tool::openSession(options.sim, options.simSetup);
//     const auto up = lumenio::tool::bringUp(*session, port, 512, 0, true);
//     if (!up.ok) { fmt::print(stderr, "{}\n", up.problem); return kExitFailed; }
//     session->send(port, frame);   // once per frame
#ifndef LUMENIO_TOOL_SESSION_SESSION_HPP
#define LUMENIO_TOOL_SESSION_SESSION_HPP

#include "render/levels.hpp"
#include "render/results.hpp"
#include "session/cut_seams.hpp"
#include "session/hardware_backend.hpp"
#include "session/sim_hardware.hpp"

#include <lumenio/library.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace lumenio::tool {

/// A Library over one backend.
class Session {
  public:
    explicit Session(std::unique_ptr<HardwareBackend> backend);

    Library& library() noexcept { return *library_; }
    HardwareBackend& backend() noexcept { return *backend_; }
    /// The simulated hardware, or nullptr on the platform's.
    SimHardware* sim() noexcept;

    /// DMXINIT; on the simulator also sets the box's frame length.
    void init(std::int32_t port, std::int32_t channels, std::int32_t mode);
    SenseOutcome sense(std::int32_t port);
    IdentOutcome ident(std::int32_t port);
    RevisionOutcome revision(std::int32_t port);
    DriveOutcome drive(std::int32_t port, std::int32_t parameter);
    void send(std::int32_t port, const Frame& frame);
    /// DMXSEND of `levels`, channel 1 first; the slot's channel count of them
    /// are sent.
    void send(std::int32_t port, std::span<const std::int32_t> levels);
    void relax(std::int32_t port);
    void standard(std::int32_t port);
    CaptureOutcome capture(std::int32_t port);
    /// The slot's sticky error bits as they stand (without asking the box).
    [[nodiscard]] std::int32_t errorBits(std::int32_t port) const;
    [[nodiscard]] bool online(std::int32_t port) const;

    /// From now on a library call is cut short once `stop` returns true
    /// (session/cut_seams.hpp): the tool's Ctrl-C flag. Between library
    /// calls only; before it, the library's accesses go straight to the
    /// backend.
    void stopWhen(CutSeams::Stop stop) noexcept;
    /// True once a call was cut short: its outcome means nothing.
    [[nodiscard]] bool cut() const noexcept { return seams_->cut(); }
    /// After a cut, puts a box's control lines idle as DMXINIT leaves them
    /// (Control 0x04: nInit high, nStrobe, nAutoFd and nSelectIn released,
    /// the data lines driven); Data keeps its last byte. Nothing for a card,
    /// whose window needs no settling.
    void idleAfterCut(std::int32_t port);

  private:
    std::unique_ptr<HardwareBackend> backend_;
    std::unique_ptr<CutSeams> seams_;
    std::unique_ptr<Library> library_;
};

/// The simulated hardware (`sim` true) or the platform's.
std::unique_ptr<Session> openSession(bool sim, const SimSetup& setup = {});

/// The usual start of a session: DMXINIT, DMXSENSE, DMXIDENT, and DMXDRIVE
/// when `drive` is true.
struct BringUp {
    SenseOutcome sense;
    IdentOutcome ident;
    DriveOutcome drive;
    bool ok = false;
    std::string problem; ///< why not, in words (with the backend's description)
};
BringUp bringUp(Session& session, std::int32_t port, std::int32_t channels,
                std::int32_t driveParameter, bool drive);

} // namespace lumenio::tool

#endif
