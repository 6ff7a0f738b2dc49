#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Where a program keeps its own files (logs, crash reports) when the working
// folder cannot take them: the user's state folder of the XDG base
// directories, and the rule that picks the first usable folder of a list.
namespace program_folders {

// The running program's file name ("opview"), from /proc/self/exe; "" when
// it cannot be read.
std::string programName();

// The folder of the running program's file ("/usr/bin"); "" when unknown.
std::filesystem::path programFolder();

// <state home>/<program>, where the state home is $XDG_STATE_HOME when that is
// an absolute path, else $HOME/.local/state. Empty when the program name is
// empty or neither variable gives an absolute path.
std::filesystem::path userStateFolder(const std::string& program);

// The first usable candidate, or an empty path when none is. An existing
// folder is usable when a probe file can be written in it; a missing one
// when it can be created (it is created then). Empty candidates are skipped.
std::filesystem::path firstUsableFolder(const std::vector<std::filesystem::path>& candidates);

}  // namespace program_folders
