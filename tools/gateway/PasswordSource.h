#pragma once

#include <string>

// Where the server's password comes from: never the command line.

// The first line of the file, without its line end. Throws GatewayError
// when it cannot be read or is empty.
std::string readPasswordFile(const std::string& path);

// Asks on the controlling terminal with echo off. Throws GatewayError when
// there is no terminal.
std::string promptPassword(const std::string& prompt);
