#include "tools/controller/ControllerCommand.h"

#include "control/IPCMsg.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <map>
#include <sstream>

namespace {

// A decimal or 0x-prefixed hexadecimal number no larger than max.
std::optional<std::uint32_t> parseNumber(const std::string& text, std::uint32_t max) {
    int base = 10;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end || begin == end || value > max) return std::nullopt;
    return value;
}

// A viewer message code given as a number or by its name ("ready-for-update").
std::optional<std::uint16_t> parseViewerCode(const std::string& text) {
    if (const auto n = parseNumber(text, 0xFFFF)) return static_cast<std::uint16_t>(*n);
    for (std::uint16_t code = IPCCode::readyForUpdate; code <= IPCCode::internalError; ++code)
        if (viewerMessagePayloadSize(code) && text == ipcCodeName(code)) return code;
    return std::nullopt;
}

// The IPv4 address of a dotted address or of a host name.
std::optional<std::uint32_t> resolveIPv4(const std::string& host) {
    if (const auto parsed = parseIPv4(host)) return parsed;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const std::uint32_t result = ntohl(address->sin_addr.s_addr);
    freeaddrinfo(found);
    return result;
}

ParsedCommand fail(std::string error) { return ParsedCommand{std::nullopt, std::move(error)}; }

ParsedCommand request(std::uint16_t code, std::vector<std::uint8_t> payload = {}) {
    ControllerCommand c;
    c.kind = ControllerCommand::Kind::send;
    c.code = code;
    c.payload = std::move(payload);
    return ParsedCommand{c, {}};
}

// Requests without arguments.
const std::map<std::string, std::uint16_t>& plainRequests() {
    static const std::map<std::string, std::uint16_t> table = {
        {"ready", IPCCode::readyForUpdateReply},  {"record-ok", IPCCode::recordStartReply},
        {"resize", IPCCode::resize},              {"monitor", IPCCode::changeMonitor},
        {"close", IPCCode::close},                {"refresh", IPCCode::refresh},
        {"fit", IPCCode::fitScreen},              {"fullscreen", IPCCode::fullScreen},
        {"taskmgr", IPCCode::openTaskManager},    {"ctrlaltdel", IPCCode::ctrlAltDel},
        {"exitfullscreen", IPCCode::exitFullScreen},
    };
    return table;
}

}  // namespace

ParsedCommand parseCommand(const std::string& line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return {};

    const std::string& verb = words[0];
    const std::size_t args = words.size() - 1;
    const auto usage = [&verb](const char* form) { return fail("usage: " + verb + " " + form); };

    if (const auto it = plainRequests().find(verb); it != plainRequests().end()) {
        if (args != 0) return fail(verb + " takes no arguments");
        return request(it->second);
    }
    if (verb == "color") {
        const auto value = args == 1 ? parseNumber(words[1], 255) : std::nullopt;
        if (!value) return usage("N  (N is 0..255; the viewer knows 4, 8, 16 and 100)");
        return request(IPCCode::changeColor, {static_cast<std::uint8_t>(*value)});
    }
    if (verb == "control") {
        // Taking control is the yield request with 0; handing it over, 1.
        if (args == 1 && words[1] == "on") return request(IPCCode::yield, {0});
        if (args == 1 && words[1] == "off") return request(IPCCode::yield, {1});
        return usage("on|off");
    }
    if (verb == "canvas") {
        if (args == 1 && words[1] == "show") return request(IPCCode::showCanvas, {1});
        if (args == 1 && words[1] == "hide") return request(IPCCode::showCanvas, {0});
        return usage("show|hide");
    }
    if (verb == "record") {
        if (args == 1 && words[1] == "start") return request(IPCCode::recordBegin);
        return usage("start");
    }
    if (verb == "record-fail") {
        const auto value = args == 0 ? std::optional<std::uint32_t>(1) : args == 1 ? parseNumber(words[1], 255) : std::nullopt;
        if (!value) return usage("[BYTE]");
        return request(IPCCode::recordStartFailure, {static_cast<std::uint8_t>(*value)});
    }
    if (verb == "connect") {
        const std::size_t colon = args == 1 ? words[1].rfind(':') : std::string::npos;
        if (colon == std::string::npos) return usage("HOST:PORT");
        const auto port = parseNumber(words[1].substr(colon + 1), 0xFFFF);
        if (!port) return fail("connect: bad port in " + words[1]);
        const auto address = resolveIPv4(words[1].substr(0, colon));
        if (!address) return fail("connect: no IPv4 address for " + words[1].substr(0, colon));
        const auto bytes = IPCConnectMsg(*address, static_cast<std::uint16_t>(*port)).serialize();
        return request(IPCCode::connect, std::vector<std::uint8_t>(bytes.begin() + 2, bytes.end()));
    }
    if (verb == "raw") {
        const auto code = args >= 1 ? parseNumber(words[1], 0xFFFF) : std::nullopt;
        if (!code) return usage("CODE [BYTE...]  (numbers decimal or 0x hex)");
        std::vector<std::uint8_t> payload;
        for (std::size_t i = 2; i < words.size(); ++i) {
            const auto byte = parseNumber(words[i], 255);
            if (!byte) return fail("raw: not a byte: " + words[i]);
            payload.push_back(static_cast<std::uint8_t>(*byte));
        }
        return request(static_cast<std::uint16_t>(*code), std::move(payload));
    }
    if (verb == "sleep") {
        const auto ms = args == 1 ? parseNumber(words[1], 24u * 3600 * 1000) : std::nullopt;
        if (!ms) return usage("MS");
        ControllerCommand c;
        c.kind = ControllerCommand::Kind::sleep;
        c.duration = std::chrono::milliseconds(*ms);
        return ParsedCommand{c, {}};
    }
    if (verb == "wait") {
        if (args < 1 || args > 2) return usage("CODE|NAME|end [MS]");
        ControllerCommand c;
        c.duration = defaultWaitTimeout;
        if (args == 2) {
            const auto ms = parseNumber(words[2], 24u * 3600 * 1000);
            if (!ms) return usage("CODE|NAME|end [MS]");
            c.duration = std::chrono::milliseconds(*ms);
        }
        if (words[1] == "end") {
            c.kind = ControllerCommand::Kind::waitEnd;
            return ParsedCommand{c, {}};
        }
        const auto code = parseViewerCode(words[1]);
        if (!code) return fail("wait: unknown message " + words[1]);
        c.kind = ControllerCommand::Kind::wait;
        c.code = *code;
        return ParsedCommand{c, {}};
    }
    return fail("unknown command: " + verb + " (try help)");
}

std::string commandHelp() {
    return "Commands (one per line; '#' starts a comment):\n"
           "  connect HOST:PORT   1  connect the viewer to the agent (HOST: IPv4 address or name)\n"
           "  ready               2  ready-for-update reply (sent on its own unless --no-ready-reply)\n"
           "  record-ok           3  recording-start reply: the file is open\n"
           "  resize              4  recompute the window layout\n"
           "  color N             5  colour setting: 4, 8, 16 or 100\n"
           "  monitor             6  next customer monitor\n"
           "  close               7  end the session; the viewer exits\n"
           "  refresh             8  ask the agent for the whole screen\n"
           "  fit                 9  toggle fit-to-window\n"
           "  fullscreen         10  toggle full screen\n"
           "  taskmgr            11  open the customer's task manager\n"
           "  ctrlaltdel         12  send Ctrl+Alt+Del\n"
           "  control on|off     13  take control (on) or hand it to the customer (off)\n"
           "  canvas show|hide   14  show or hide the viewer's drawing window\n"
           "  record start       15  start recording\n"
           "  record-fail [BYTE] 16  recording-start failure (BYTE defaults to 1: file cannot be opened)\n"
           "  exitfullscreen     18  leave full screen\n"
           "  raw CODE [BYTE...]     any bytes: the code (16-bit) and payload bytes as given\n"
           "  sleep MS               pause\n"
           "  wait CODE|NAME [MS]    wait for the viewer's next message with this code or name\n"
           "                         (e.g. 50 or ready-for-update; default 10000 ms); fails on timeout\n"
           "  wait end [MS]          wait for the viewer to end the control connection\n"
           "  help                   this list (typed commands only)\n";
}
