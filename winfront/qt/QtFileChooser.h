#pragma once

// The system's open-file dialog, for programs that must not see Qt's headers.
#include <optional>
#include <string>
#include <vector>

struct FileChooserRequest {
    std::string title;
    std::string filterDescription;  // e.g. "Recordings"
    std::string filterPattern;      // e.g. "*.as2"
};

// The user's interface languages, most preferred first, as language codes
// ("it", "en", ...). Needs the Qt application.
std::vector<std::string> userInterfaceLanguages();

// Shows the dialog on the calling thread, which must run the Qt application,
// and waits for the user: the chosen existing file (UTF-8 path), or nothing
// when the user cancelled. Without a display nobody could answer the dialog:
// it is not shown and nothing is chosen.
std::optional<std::string> chooseExistingFile(const FileChooserRequest& request);
