#include "viewer/CommandLine.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/program_options.hpp>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace po = boost::program_options;

namespace {

// Copies an option that was given; integers are declared as 32-bit and
// truncated to the width of their destination.
template <typename T>
void copyOption(const po::variables_map& vm, const char* name, T& destination) {
    if (!vm.count(name)) return;
    if constexpr (std::is_same_v<T, bool>)
        destination = vm[name].as<bool>();
    else
        destination = static_cast<T>(vm[name].as<std::int32_t>());
}

template <typename T>
void copyOption(const po::variables_map& vm, const char* name, std::atomic<T>& destination) {
    T value = destination;
    copyOption(vm, name, value);
    destination = value;
}

// An option of a count from 0 (none) to a limit; a negative one is a
// mistake, and one beyond the limit would never take effect in a session.
void checkRange(const po::variables_map& vm, const char* name, std::int32_t limit, const char* unit) {
    if (!vm.count(name)) return;
    const std::int32_t value = vm[name].as<std::int32_t>();
    if (value < 0 || value > limit)
        throw std::out_of_range("the argument ('" + std::to_string(value) + "') for option '--" + name +
                                "' is out of range (0 to " + std::to_string(limit) + " " + unit + ", 0 for none)");
}

}  // namespace

int parsePort(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

void applySignaling(const std::string& value, ViewerParameters& params) {
    std::vector<std::string> pieces;
    boost::split(pieces, value, [](char c) { return c == ':'; });
    // Without a ":" there is no port piece: refuse it like an empty port.
    const std::string port = pieces.size() >= 2 ? pieces[1] : std::string();
    const int parsedPort = parsePort(port);
    params.controlHost = pieces[0];
    params.controlPort = parsedPort;
}

CommandLineResult parseCommandLine(int argc, const char* const argv[], ViewerParameters& params) {
    po::options_description options("Options", 80, 40);
    // clang-format off
    options.add_options()
        ("help,h", "Prints this message, then exits")
        ("version", "Prints the program's version, then exits")
        ("signaling", po::value<std::string>()->required(), "IPC endpoint")
        ("color", po::value<std::int32_t>(), "The number of colors to use with Assistance")
        ("keepalive", po::value<std::int32_t>(), "Keep-Alive timeout")
        ("record", po::value<bool>(), "Record RA from beginning")
        ("encoder", po::value<std::int32_t>(), "The preferred encoder")
        ("doubleenc", po::value<bool>(), "If use double encoder")
        ("cache", po::value<bool>(), "If cache is enabled")
        ("cachesize", po::value<std::int32_t>(), "The cache dimension")
        ("jpegq", po::value<std::int32_t>(), "JPEG quality")
        ("obf", po::value<bool>(), "The obfuscation")
        ("handle", po::value<std::int32_t>(), "The native window handle")
        ("company", po::value<std::int32_t>(), "The company code")
        ("filtertab", po::value<bool>(), "If true and TAB key pressed send it to customer")
        ("sendtimeout", po::value<std::int32_t>(), "Seconds the agent may take no input before the session ends")
        ("screenbudget", po::value<std::int32_t>(), "MiB the remote screen may take (framebuffer and picture)");
    // clang-format on

    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);

    CommandLineResult result;
    if (vm.count("help")) {
        std::ostringstream text;
        text << options;
        result.action = CommandLineResult::Action::PrintHelp;
        result.helpText = text.str();
        return result;
    }
    if (vm.count("version")) {
        result.action = CommandLineResult::Action::PrintVersion;
        return result;
    }
    po::notify(vm);

    applySignaling(vm["signaling"].as<std::string>(), params);

    copyOption(vm, "color", params.colorDepth);  // truncated to 16 bits
    checkRange(vm, "keepalive", maxKeepAliveSeconds, "seconds");
    copyOption(vm, "keepalive", params.keepAliveSeconds);
    checkRange(vm, "sendtimeout", maxSendTimeoutSeconds, "seconds");
    copyOption(vm, "sendtimeout", params.sendTimeoutSeconds);
    checkRange(vm, "screenbudget", maxScreenBudgetMiB, "MiB");
    copyOption(vm, "screenbudget", params.screenBudgetMiB);
    copyOption(vm, "record", params.recordFromBeginning);
    copyOption(vm, "encoder", params.encoder);  // truncated to 16 bits
    copyOption(vm, "doubleenc", params.doubleEncoder);
    copyOption(vm, "cache", params.cacheEnabled);
    copyOption(vm, "cachesize", params.cacheSize);
    copyOption(vm, "jpegq", params.jpegQuality);
    copyOption(vm, "obf", params.obfuscation);
    copyOption(vm, "handle", params.nativeWindowHandle);
    copyOption(vm, "company", result.company);
    copyOption(vm, "filtertab", params.filterTab);
    return result;
}
