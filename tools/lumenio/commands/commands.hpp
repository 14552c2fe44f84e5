// The subcommands, one file each. Each add* function registers one on the
// app; its callback stores the command's exit status in `exitCode`.
#ifndef LUMENIO_TOOL_COMMANDS_COMMANDS_HPP
#define LUMENIO_TOOL_COMMANDS_COMMANDS_HPP

#include <CLI/CLI.hpp>

namespace lumenio::tool {

void addDemoCommand(CLI::App& app, int& exitCode);
void addProbeCommand(CLI::App& app, int& exitCode);
void addSendCommand(CLI::App& app, int& exitCode);
void addCaptureCommand(CLI::App& app, int& exitCode);
void addMonitorCommand(CLI::App& app, int& exitCode);
void addTraceCommand(CLI::App& app, int& exitCode);

} // namespace lumenio::tool

#endif
