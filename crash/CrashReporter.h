#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The viewer's crash reporting: started once, early, by the start-up
// sequence. Crashes of the process are then written as minidumps into the
// crash database (under the working directory when it can be written) by
// the handler program and uploaded when an upload address is set.

// The program file's version as "a.b.c.d", empty when the file carries none.
std::string fileVersionString();

// Starts the crash handler and waits (at most crash::CrashClient's
// handlerStartWait) until it reports that it runs. False on any failure;
// the program runs on without crash reporting.
bool startCrashReporter(int companyCode, const std::string& version);

namespace crash {

// Relative to the working directory: where a program started from its
// build or application folder finds them.
inline const std::filesystem::path databaseFolder = "Crashpad/db";
inline const std::filesystem::path handlerProgram = "Resources/app.asar.unpacked/Release/crashpad_handler";

// Where the handler is looked for, in order: handlerProgram under the working
// directory, then beside the program's own file, then in ../lib/opview/ from
// there (an installed /usr/bin/opview finds /usr/lib/opview/crashpad_handler).
std::vector<std::filesystem::path> handlerCandidates(const std::filesystem::path& programFolder);

// The first candidate that is an executable file; the first candidate when
// none is (starting it then fails as for any missing handler).
std::filesystem::path findHandler(const std::vector<std::filesystem::path>& candidates);

// The crash database's folders, in order: databaseFolder under the working
// directory, then Crashpad/db in the user's state folder (left out when
// empty), then a folder of this user's own in the temporary folder.
std::vector<std::filesystem::path> databaseCandidates(const std::filesystem::path& cwd,
                                                      const std::filesystem::path& stateFolder,
                                                      const std::filesystem::path& tempFolder);

inline constexpr int defaultUploadPort = 6098;

// Deployment settings, from the environment or else from the build options
// of the same names:
//   OPVIEW_CRASH_UPLOAD_HOST  host or host:port of the crash collection
//                             service (port 6098 when omitted); empty: reports
//                             stay in the database
//   OPVIEW_CRASH_TOKEN        the service's access token
// The handler also reads OPVIEW_CRASH_CA_FILE (see CrashUploader).
inline constexpr const char* uploadHostSetting = "OPVIEW_CRASH_UPLOAD_HOST";
inline constexpr const char* tokenSetting = "OPVIEW_CRASH_TOKEN";

// "https://<host>:<port>/" for a host setting, nullopt when it is empty or
// not a host name, IPv4 address or bracketed IPv6 address with an optional
// port.
std::optional<std::string> uploadUrlForHost(const std::string& hostSetting);

// The version note of an ELF program file, "" when it has none.
std::string fileVersionOf(const std::filesystem::path& program);

}  // namespace crash
