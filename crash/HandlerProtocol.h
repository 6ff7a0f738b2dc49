#pragma once

// The messages between a crash client (the process that may crash) and its
// handler process. They travel over a connected AF_UNIX SOCK_SEQPACKET socket
// that the client creates and hands to the handler at start, one message per
// packet, so a message is never split or merged with the next one.
//
//   client -> handler  Configure   once, first: upload address and annotations
//   handler -> client  Ready       once, when the handler runs
//   client -> handler  CrashNotice when a fatal signal arrives, carrying one
//                                  end of a fresh socket pair (SCM_RIGHTS)
//   handler -> client  CrashDone   on that socket pair, once the handler has
//                                  read what it needs from the client
//
// The upload address and annotations go over the socket rather than on the
// handler's command line, which every user of the machine can read.

#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/ucontext.h>
#include <vector>

namespace crash {

enum class HandlerMessage : std::uint32_t {
    Configure = 1,
    Ready = 2,
    CrashNotice = 3,
    CrashDone = 4,
};

// Written by the fatal-signal handler, so it is a plain record filled with
// async-signal-safe operations only.
struct CrashNotice {
    HandlerMessage type;
    pid_t threadId;          // the thread that received the signal
    siginfo_t signalInfo;
    gregset_t registers;     // general registers where the signal interrupted the thread
    std::uint8_t floatState[512];  // FXSAVE image of its floating-point registers
    std::uint32_t hasFloatState;
};

struct HandlerConfiguration {
    std::string uploadUrl;  // empty: reports stay local
    std::map<std::string, std::string> annotations;
};

std::vector<std::uint8_t> encodeConfiguration(const HandlerConfiguration& configuration);
std::optional<HandlerConfiguration> decodeConfiguration(const std::vector<std::uint8_t>& packet);

// The largest packet either side sends (a configuration with its
// annotations); larger configurations are refused by encodeConfiguration's
// caller.
inline constexpr std::size_t maxPacketSize = 64 * 1024;

// Command-line options of the handler program.
inline constexpr const char* databaseOption = "--database=";
inline constexpr const char* metricsOption = "--metrics-dir=";
inline constexpr const char* clientSocketOption = "--client-fd=";
inline constexpr const char* noRateLimitOption = "--no-rate-limit";

}  // namespace crash
