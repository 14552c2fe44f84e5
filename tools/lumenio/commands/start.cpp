/*
 * Announces an interface, brings it up and reports how that went, leaving the caller a bool to act
 * on. The heading goes out first; the steps are printed from the result once bringUp has returned,
 * not while it runs.
 */
#include "commands/start.hpp"

#include "render/names.hpp"
#include "render/outcomes.hpp"
#include "render/port_kind.hpp"

#include <fmt/format.h>

namespace lumenio::tool {

namespace {

void printBringUp(Reporter& report, const BringUp& up, std::int32_t port, bool drive) {
    const PortKind kind = portKind(port);
    report.step("DMXSENSE", senseText(up.sense, kind), senseJson(up.sense));
    // A silent interface has no identification or drive outcome worth printing.
    if (!up.sense.responding()) {
        return;
    }
    report.step("DMXIDENT", identText(up.ident), identJson(up.ident));
    if (drive) {
        report.step("DMXDRIVE", driveText(up.drive), driveJson(up.drive));
    }
}

} // namespace

std::string target(Session& session, std::int32_t port) {
    return fmt::format("{} ({})", portDescription(port), session.backend().describe(port));
}

bool startReported(Reporter& report, Session& session, std::string_view heading, std::int32_t port,
                   std::int32_t channels, std::int32_t driveParameter, bool drive) {
    report.note(fmt::format("{} {}", heading, target(session, port)));
    report.document()["port"] = port;
    const BringUp up = bringUp(session, port, channels, driveParameter, drive);
    printBringUp(report, up, port, drive);
    if (!up.ok) {
        report.problem(up.problem);
        // Finished here only on failure; after success the report stays open for the caller's own
        // steps.
        report.finish();
        return false;
    }
    return true;
}

} // namespace lumenio::tool
