#pragma once

#include "core/ViewerParameters.h"

#include <iosfwd>
#include <string>

// What the command line asked for beyond the parameters themselves.
struct CommandLineResult {
    enum class Action { Run, PrintHelp, PrintVersion };
    Action action = Action::Run;
    int company = 0;
    std::string helpText;  // the option block, filled for PrintHelp
};

// Parses opview's command line into params. Bad command lines throw the
// option library's exceptions, or std::invalid_argument ("invalid stoi
// argument") / std::out_of_range ("stoi argument out of range") for the port.
CommandLineResult parseCommandLine(int argc, const char* const argv[], ViewerParameters& params);

// Splits "host:port[:ignored...]" into the control endpoint.
void applySignaling(const std::string& value, ViewerParameters& params);

// std::stoi with portable exception texts.
int parsePort(const std::string& text);

// The longest keep-alive interval the command line accepts, in seconds.
inline constexpr std::int32_t maxKeepAliveSeconds = 86400;
inline constexpr std::int32_t maxSendTimeoutSeconds = 86400;
// 16384 x 16384 in full colour with its picture: 2 GiB.
inline constexpr std::int32_t maxScreenBudgetMiB = 2048;
