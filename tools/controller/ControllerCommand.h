#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One line of the controller's command language (see commandHelp).
struct ControllerCommand {
    enum class Kind {
        send,     // send code and payload to the viewer
        sleep,    // pause for duration
        wait,     // wait up to duration for the viewer's next message with code
        waitEnd,  // wait up to duration for the viewer to end the connection
    };
    Kind kind = Kind::send;
    std::uint16_t code = 0;
    std::vector<std::uint8_t> payload;
    std::chrono::milliseconds duration{0};
};

struct ParsedCommand {
    std::optional<ControllerCommand> command;  // set for a valid command
    std::string error;                         // set for an invalid one
    // Neither is set for a blank line or a comment.
};

// The timeout of a wait that names none.
inline constexpr std::chrono::milliseconds defaultWaitTimeout{10000};

ParsedCommand parseCommand(const std::string& line);

// The command language, one command per line, for --help and the help command.
std::string commandHelp();
