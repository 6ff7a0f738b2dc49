/*
 * Plays the client's half of an RFB opening over a ServerTransport, up to the end of ServerInit.
 * The steps share one Opening object: each reads what the server sends next, answers it and
 * records the outcome in the result. The protocol version settled first steers the later steps,
 * since it decides how security types are offered and when a verdict or a reason follows. Reads
 * and writes must match the server's turn exactly, because one message too many or too few would
 * leave both sides waiting or misread what comes next. Refusals and malformed answers found here
 * end the opening with a GatewayError.
 */
#include "tools/gateway/VncServerOpening.h"

#include "rfb/Security.h"
#include "tools/gateway/GatewayError.h"

#include <algorithm>
#include <cstdio>
#include <openssl/crypto.h>
#include <string_view>
#include <vector>

namespace {

std::uint32_t bigEndian32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Holds references to the transport and the settings, so both must outlive it. An object is good
// for one run, as the server's bytes are consumed on the way.
class Opening {
public:
    Opening(ServerTransport& transport, const VncOpeningSettings& s) : server(transport), settings(s) {}

    // The order is the protocol's: the shared flag may go out only after security has been
    // settled, and the server sends ServerInit in answer to it.
    VncOpeningResult run() {
        negotiateVersion();
        chooseSecurity();
        const std::uint8_t shared = 1;  // leave other viewers of the desktop connected
        server.writeAll(&shared, 1);
        readServerInit();
        return result;
    }

private:
    std::uint8_t readU8() {
        std::uint8_t b;
        server.readExact(&b, 1);
        return b;
    }
    std::uint32_t readU32() {
        std::uint8_t b[4];
        server.readExact(b, 4);
        return bigEndian32(b);
    }
    void writeU32(std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        server.writeAll(b, 4);
    }
    // A length-prefixed text, bounded, with anything unprintable replaced.
    std::string readText() {
        // The bound is checked before the string is allocated, so a server's length field cannot
        // ask for up to 4 GiB.
        const std::uint32_t length = readU32();
        if (length > maxServerText)
            throw GatewayError(GatewayFailure::notRfb,
                               "the server sent a text of " + std::to_string(length) + " bytes");
        std::string text(length, '\0');
        if (length > 0) server.readExact(text.data(), length);
        return text;
    }
    // Line breaks become '?' too, which keeps error texts on one line. The cast matters where char
    // is signed: bytes from 0x80 up would be negative there and be replaced, breaking UTF-8 text.
    static std::string printable(std::string text) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return text;
    }

    void negotiateVersion() {
        char version[13] = {};
        server.readExact(version, 12);
        // Reads three digits, or gives -1 when one of them is not a digit, which the checks on
        // major and minor then reject. In "RFB 003.008\n" the major number starts at index 4 and
        // the minor at 8.
        const auto number = [&](int at) {
            int value = 0;
            for (int i = at; i < at + 3; ++i) {
                if (version[i] < '0' || version[i] > '9') return -1;
                value = value * 10 + (version[i] - '0');
            }
            return value;
        };
        const int major = number(4), minor = number(8);
        if (std::string_view(version, 4) != "RFB " || version[7] != '.' || version[11] != '\n' || major < 3 ||
            minor < 0)
            throw GatewayError(GatewayFailure::notRfb,
                               "not an RFB server (it began with \"" + printable(std::string(version, 11)) + "\")");
        // 3.3, 3.7 and 3.8 as RFC 6143 names them; Apple's 3.889 and any
        // later version speak 3.8, and other 3.x servers 3.3.
        result.minor = major > 3 || minor >= 8 ? 8 : minor == 7 ? 7 : 3;
        // Twelve characters go on the wire; the thirteenth holds the terminator that snprintf
        // writes.
        char answer[13];
        std::snprintf(answer, sizeof answer, "RFB 003.%03d\n", result.minor);
        server.writeAll(answer, 12);
    }

    bool acceptable(std::uint32_t type) const {
        return type == security::none || type == security::vncAuth || type == security::veNCrypt;
    }

    void chooseSecurity() {
        std::uint32_t type;
        // In 3.3 the server alone decides and sends its type as four bytes, with no answer
        // expected. From 3.7 on it sends a counted list of one-byte types and waits for a choice.
        if (result.minor == 3) {
            type = readU32();
            if (type == security::invalid) refused(readText());
            if (!acceptable(type) || type == security::veNCrypt)
                throw GatewayError(GatewayFailure::refused, "the server asks for security type " + securityName(type) +
                                                                ", which RFB 3.3 cannot do here");
        } else {
            const std::uint8_t count = readU8();
            // An empty list is a refusal, followed by its reason, just as type 0 is in 3.3.
            if (count == 0) refused(readText());
            std::vector<std::uint8_t> offered(count);
            server.readExact(offered.data(), count);
            // The strongest the server offers: TLS, then a password, then none.
            type = security::invalid;
            // The first match sticks, because type is then no longer invalid. The server's own
            // order has no say: an offer of 1, 2 gives 2.
            for (std::uint32_t preferred : {security::veNCrypt, security::vncAuth, security::none})
                if (type == security::invalid && std::find(offered.begin(), offered.end(), preferred) != offered.end())
                    type = preferred;
            if (type == security::invalid) {
                std::string names;
                for (std::uint8_t t : offered) names += (names.empty() ? "" : ", ") + securityName(t);
                throw GatewayError(GatewayFailure::refused,
                                   "the server offers only security types this gateway does not support: " + names);
            }
            const std::uint8_t choice = static_cast<std::uint8_t>(type);
            server.writeAll(&choice, 1);
        }
        result.securityType = type;
        switch (type) {
        case security::none:
            // Before 3.8 no verdict follows type None. Reading one there would wait on a server
            // that is itself waiting for the shared flag.
            if (result.minor == 8) readSecurityResult(false);
            break;
        case security::vncAuth:
            vncAuthentication();
            readSecurityResult(true);
            break;
        case security::veNCrypt:
            veNCrypt();
            break;
        }
    }

    [[noreturn]] static void refused(const std::string& reason) {
        throw GatewayError(GatewayFailure::refused, "the server refused the connection: " + printable(reason));
    }

    // Returns only on verdict 0. passwordGiven decides whether a failure is reported as a wrong
    // password or as a refusal, so callers pass true only when credentials were sent.
    void readSecurityResult(bool passwordGiven) {
        const std::uint32_t verdict = readU32();
        if (verdict == 0) return;
        // Only 3.8 sends a reason after a failed verdict; with 3.3 or 3.7 the read would wait for
        // bytes that are not due.
        std::string reason = result.minor == 8 ? printable(readText()) : std::string();
        if (verdict == 2 && reason.empty()) reason = "too many attempts";
        const GatewayFailure kind = passwordGiven ? GatewayFailure::authentication : GatewayFailure::refused;
        throw GatewayError(kind,
                           std::string(passwordGiven ? "authentication failed" : "the server refused the connection") +
                               (reason.empty() ? "" : ": " + reason));
    }

    // A missing callback and an empty answer are treated alike, and both stop the opening before
    // any response is sent. Each security path calls this at most once, so the user is not asked
    // twice.
    std::string password() {
        std::string p = settings.password ? settings.password() : std::string();
        if (p.empty())
            throw GatewayError(GatewayFailure::authentication, "the server wants a password and none was given");
        return p;
    }

    void vncAuthentication() {
        std::array<std::uint8_t, 16> challenge;
        server.readExact(challenge.data(), challenge.size());
        std::string secret = password();
        // Only the first 8 characters count, as for every VNC server.
        auto response = vncAuthResponse(challenge, secret);
        // OPENSSL_cleanse rather than memset, which the compiler may drop for a buffer that is not
        // read again.
        OPENSSL_cleanse(secret.data(), secret.size());
        server.writeAll(response.data(), response.size());
        OPENSSL_cleanse(response.data(), response.size());
    }

    // Sends both lengths as four big-endian bytes each, then the user name and the password
    // without terminators. A 3-byte name and a 6-byte password make 17 bytes, starting 0 0 0 3 0 0
    // 0 6. It is called only after startTls.
    void plainAuthentication() {
        std::string secret = password();
        std::vector<std::uint8_t> message(8);
        const auto put = [&](std::size_t at, std::size_t v) {
            for (int i = 0; i < 4; ++i) message[at + std::size_t(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        };
        put(0, settings.user.size());
        put(4, secret.size());
        message.insert(message.end(), settings.user.begin(), settings.user.end());
        // The password goes in last, so no later growth of the vector leaves a copy of it in freed
        // memory.
        message.insert(message.end(), secret.begin(), secret.end());
        OPENSSL_cleanse(secret.data(), secret.size());
        server.writeAll(message.data(), message.size());
        OPENSSL_cleanse(message.data(), message.size());
    }

    // Picks by the gateway's order, not the server's, and throws when nothing fits. Of 257 and 261
    // it takes 261; of 257 and 258 it takes 258 if anonymous TLS is allowed and otherwise fails
    // with a hint at the option.
    std::uint32_t chooseSubtype(const std::vector<std::uint32_t>& offered) const {
        // Certificates first; anonymous TLS only when allowed; Plain (a
        // password in the clear) never.
        std::vector<std::uint32_t> preference = {security::x509Vnc, security::x509Plain, security::x509None};
        if (settings.allowAnonymousTls)
            preference.insert(preference.end(), {security::tlsVnc, security::tlsPlain, security::tlsNone});
        for (std::uint32_t s : preference)
            if (std::find(offered.begin(), offered.end(), s) != offered.end()) return s;
        std::string names;
        for (std::uint32_t s : offered) names += (names.empty() ? "" : ", ") + securityName(s);
        const bool anonymousOffered = std::any_of(offered.begin(), offered.end(), [](std::uint32_t s) {
            return s == security::tlsNone || s == security::tlsVnc || s == security::tlsPlain;
        });
        throw GatewayError(GatewayFailure::refused,
                           "the server offers no VeNCrypt subtype this gateway accepts (" + names + ")" +
                               (anonymousOffered && !settings.allowAnonymousTls
                                    ? "; anonymous TLS authenticates no server: allow it with --allow-anonymous-tls"
                                    : ""));
    }

    // Agrees on version 0.2, picks a subtype, starts TLS and only then sends credentials. The two
    // acknowledgements use opposite values: 0 accepts the version, 1 accepts the subtype.
    void veNCrypt() {
        std::uint8_t version[2];
        server.readExact(version, 2);
        if (version[0] == 0 && version[1] < 2)
            throw GatewayError(GatewayFailure::refused, "the server speaks VeNCrypt " + std::to_string(version[0]) +
                                                            "." + std::to_string(version[1]) + "; 0.2 is needed");
        const std::uint8_t ours[2] = {0, 2};
        server.writeAll(ours, 2);
        if (readU8() != 0) throw GatewayError(GatewayFailure::refused, "the server refused VeNCrypt 0.2");
        const std::uint8_t count = readU8();
        if (count == 0) throw GatewayError(GatewayFailure::refused, "the server offers no VeNCrypt subtype");
        std::vector<std::uint32_t> offered;
        // The whole list is read before choosing, since entries left unread would be taken for the
        // server's next answer.
        for (int i = 0; i < count; ++i) offered.push_back(readU32());
        const std::uint32_t subtype = chooseSubtype(offered);
        result.subtype = subtype;
        writeU32(subtype);
        if (readU8() != 1)
            throw GatewayError(GatewayFailure::refused, "the server refused VeNCrypt " + securityName(subtype));

        TlsSettings tls;
        // Relies on the numbering: the X.509 subtypes are 260 to 262 and the anonymous ones 257 to
        // 259. A subtype added to chooseSubtype has to fit this split or be handled here.
        tls.verifyServer = subtype >= security::x509None;
        tls.caFile = settings.caFile;
        tls.hostName = settings.hostName;
        // Must follow the server's accepting byte directly and precede the switch below, so that
        // the password exchange and the verdict run over TLS.
        server.startTls(tls);
        switch (subtype) {
        case security::tlsVnc:
        case security::x509Vnc:
            vncAuthentication();
            break;
        case security::tlsPlain:
        case security::x509Plain:
            plainAuthentication();
            break;
        default:
            break;
        }
        // Unlike plain type None, a verdict is read here for every subtype and in every protocol
        // version. Only the two None subtypes pass false, as no password was sent for them.
        readSecurityResult(subtype != security::tlsNone && subtype != security::x509None);
    }

    // The fixed part is 24 bytes: width, height, 16 bytes of pixel format kept as they came, and
    // the name's length at offset 20. Width bytes 0x07 0x80 give 1920. The length is checked
    // before the name is allocated.
    void readServerInit() {
        std::uint8_t init[24];
        server.readExact(init, sizeof init);
        VncServerInit& s = result.init;
        s.width = static_cast<std::uint16_t>(init[0] << 8 | init[1]);
        s.height = static_cast<std::uint16_t>(init[2] << 8 | init[3]);
        std::copy(init + 4, init + 20, s.pixelFormat.begin());
        const std::uint32_t nameLength = bigEndian32(init + 20);
        if (nameLength > maxServerText)
            throw GatewayError(GatewayFailure::notRfb,
                               "the server's desktop name is " + std::to_string(nameLength) + " bytes long");
        s.name.assign(nameLength, '\0');
        if (nameLength > 0) server.readExact(s.name.data(), nameLength);
        if (s.width == 0 || s.height == 0)
            throw GatewayError(GatewayFailure::notRfb, "the server announced an empty desktop");
    }

    ServerTransport& server;
    const VncOpeningSettings& settings;
    VncOpeningResult result;
};

}  // namespace

// One switch serves both number ranges, as the subtypes start at 256, above the security types
// named here. An unlisted number is returned in decimal, so an error message can still show what
// the server offered.
std::string securityName(std::uint32_t type) {
    switch (type) {
    case security::none:
        return "None";
    case security::vncAuth:
        return "VNC authentication";
    case security::veNCrypt:
        return "VeNCrypt";
    case security::plain:
        return "Plain";
    case security::tlsNone:
        return "TLSNone";
    case security::tlsVnc:
        return "TLSVnc";
    case security::tlsPlain:
        return "TLSPlain";
    case security::x509None:
        return "X509None";
    case security::x509Vnc:
        return "X509Vnc";
    case security::x509Plain:
        return "X509Plain";
    default:
        return std::to_string(type);
    }
}

// On return the transport stands just after the desktop name, where the server's ordinary messages
// begin. After an exception it may have stopped in mid-exchange, so the opening cannot be run
// again on the same connection.
VncOpeningResult runVncServerOpening(ServerTransport& server, const VncOpeningSettings& settings) {
    return Opening(server, settings).run();
}
