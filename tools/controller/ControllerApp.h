#pragma once

#include "tools/controller/ControlServer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Exit codes of opcontrol itself; otherwise it ends with the viewer's code.
inline constexpr int controllerUsageError = 2;    // bad command line or script
inline constexpr int controllerScriptFailed = 3;  // a wait of the script failed
inline constexpr int controllerSetupFailed = 4;   // cannot listen, start the viewer, or no connection
// A recording could not start or ended early on a write error (the viewer
// itself ended well; its own failure codes take precedence).
inline constexpr int controllerRecordingFailed = 10;
// With --vnc, when the way to the VNC server cannot be opened:
inline constexpr int controllerServerUnreachable = 5;  // the name does not resolve, or no connection
inline constexpr int controllerServerNotRfb = 6;       // not an RFB server, or it broke off the opening
inline constexpr int controllerServerRefused = 7;      // refused, or offers no security type we accept
inline constexpr int controllerAuthFailed = 8;         // wrong password or user, or no password to give
inline constexpr int controllerTlsFailed = 9;          // TLS handshake or the server's certificate failed

struct ControllerOptions {
    std::uint16_t port = 0;
    std::string viewerProgram;  // empty: found next to opcontrol, in the build tree or in PATH
    bool startViewer = true;
    std::optional<std::string> scriptFile;  // otherwise commands come from standard input
    std::optional<std::string> agent;       // HOST:PORT sent as the connect request
    bool answerReady = true;
    RecordReply recordReply = RecordReply::success;
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds exitTimeout{10000};
    std::vector<std::string> viewerArgs;  // passed on after --signaling
    std::optional<std::string> recordFile;  // relay the agent and record to this .as2 file
    bool overwrite = false;                 // replace recordings that exist already
    // A standard VNC server reached through the gateway, instead of an agent.
    std::optional<std::string> vncServer;     // HOST, HOST:DISPLAY or HOST::PORT
    std::optional<std::string> passwordFile;  // otherwise asked on the terminal when needed
    std::optional<std::string> caFile;        // trusted certificates for VeNCrypt X.509
    std::optional<std::string> vncUserGiven;  // user name of VeNCrypt Plain
    std::string vncUser;                      // that, or $USER
    bool allowAnonymousTls = false;
    std::vector<std::int32_t> vncEncodings;  // asked of the server instead of the viewer's
    bool vncJpeg = true;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name; an error text on failure.
std::optional<ControllerOptions> parseControllerOptions(const std::vector<std::string>& args, std::string& error);

std::string controllerUsage();

// The file of the n-th recording of a session (n from 1): the name given,
// then NAME-2.as2, NAME-3.as2, ... (the number before the extension, when
// there is one).
std::string recordingFileName(const std::string& given, int n);

// Runs the controller; its result is the program's exit code.
int runController(const ControllerOptions& options);
