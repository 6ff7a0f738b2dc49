#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvel {

// An error of the player's networking utility, shared between the call that
// failed and its caller. code is the system's error number, or 0 for the
// errors of a socket that is not open.
struct Error {
    Error(std::string detailsText, std::int32_t number, std::string messageText, std::shared_ptr<Error> causeError = {})
        : message(std::move(messageText)), cause(std::move(causeError)), details(std::move(detailsText)), code(number) {}

    std::string message;
    std::shared_ptr<Error> cause;
    std::string details;
    std::int32_t code = 0;
};

// An error made from a failed system call: its number and the system's text.
inline std::shared_ptr<Error> makeSystemError(int number, std::string text) {
    return std::make_shared<Error>(std::string(), number, std::move(text));
}

// Where a listener is bound.
struct NetworkAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string label;
};

}  // namespace orvel
