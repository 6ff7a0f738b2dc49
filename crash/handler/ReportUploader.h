#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace crash {

struct UploadRequest {
    std::string url;                            // https only
    std::map<std::string, std::string> fields;  // one form field each
    std::filesystem::path minidump;             // sent as the file field upload_file_minidump
    std::string certificateAuthorities;         // a CA bundle file; empty: the system's
};

struct UploadResult {
    bool ok = false;
    std::string serverReportId;  // the service's answer, trimmed
    std::string error;           // what went wrong; never holds field values
};

// Posts the report as a multipart form over TLS (certificate and host name
// verified, no redirects) and waits for the answer. A 2xx status is success.
UploadResult uploadReport(const UploadRequest& request);

// The environment variable naming an extra CA bundle for the crash service
// (a service with a private certificate authority, or a test server).
inline constexpr const char* certificateAuthoritiesSetting = "OPVIEW_CRASH_CA_FILE";

inline constexpr const char* minidumpField = "upload_file_minidump";

}  // namespace crash
