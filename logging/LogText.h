#pragma once

// Log lines are built with boost::format, whose placeholders (%1%) keep the
// arguments' order visible in the text: logInfo(channel, logText(boost::format("x = %1%") % x)).

#include <boost/format.hpp>

#include <string>

inline std::string logText(const boost::format& format) { return format.str(); }
