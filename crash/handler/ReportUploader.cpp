/*
 * Sends a minidump and its accompanying fields to a service as a multipart form over HTTPS and
 * returns the service's answer as the report id. uploadReport first gets a table of libcurl
 * functions from loadCurl, which loads the library at run time, and makes its libcurl calls
 * through that table. The handle, form and header list are owned by smart pointers whose deleter
 * uses the same table, so early returns release them. A result counts as successful only after a
 * 2xx status; the failure paths leave a reason in its error text.
 */
#include "crash/handler/ReportUploader.h"

#include <curl/curl.h>

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <optional>

namespace crash {

namespace {

constexpr std::size_t maxAnswerBytes = 4096;
// The time limits are long because easy_setopt is variadic: libcurl reads numeric options as long,
// and nothing converts an int passed in its place.
constexpr long connectTimeoutSeconds = 30;
// A transfer slower than 1 byte/s for a minute is given up.
constexpr long lowSpeedBytesPerSecond = 1;
// Only a stalled transfer is cut off. No limit is set on the total time, so a large dump may take
// long on a slow line.
constexpr long lowSpeedSeconds = 60;

// libcurl is loaded on the first upload, not with the handler: it brings in
// some thirty libraries, whose loading tripled the handler's start-up time
// (which the viewer's start-up waits for), and most handler runs upload
// nothing.
struct Curl {
    // decltype takes the exact signatures from curl.h without referring to the symbols, so the
    // handler needs no link against libcurl.
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_mime_init) mime_init;
    decltype(&curl_mime_free) mime_free;
    decltype(&curl_mime_addpart) mime_addpart;
    decltype(&curl_mime_name) mime_name;
    decltype(&curl_mime_data) mime_data;
    decltype(&curl_mime_filedata) mime_filedata;
    decltype(&curl_mime_filename) mime_filename;
    decltype(&curl_mime_type) mime_type;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// Copies the symbol's address byte by byte into the function pointer, since a direct cast from
// void* is only conditionally supported in C++. Returns false when the library lacks the name.
template <typename Function>
bool bind(void* library, const char* name, Function& function) {
    void* symbol = ::dlsym(library, name);
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return symbol != nullptr;
}

// The loaded library, or nullptr with the reason in error. Loaded once and
// kept for the life of the process.
const Curl* loadCurl(std::string& error) {
    // Set at most once, by the initialiser below. A failed load is remembered too: later calls
    // report the same reason without trying again.
    static std::string loadError;
    static const std::optional<Curl> curl = []() -> std::optional<Curl> {
        // RTLD_NOW resolves all symbols here, so an unusable library shows up as a load error and
        // not in the middle of an upload. RTLD_LOCAL keeps its symbols out of the lookups of other
        // libraries.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            loadError = ::dlerror();
            return std::nullopt;
        }
        Curl c{};
        const bool bound =
            bind(library, "curl_easy_init", c.easy_init) && bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
            bind(library, "curl_easy_setopt", c.easy_setopt) && bind(library, "curl_easy_perform", c.easy_perform) &&
            bind(library, "curl_easy_getinfo", c.easy_getinfo) &&
            bind(library, "curl_easy_strerror", c.easy_strerror) && bind(library, "curl_mime_init", c.mime_init) &&
            bind(library, "curl_mime_free", c.mime_free) && bind(library, "curl_mime_addpart", c.mime_addpart) &&
            bind(library, "curl_mime_name", c.mime_name) && bind(library, "curl_mime_data", c.mime_data) &&
            bind(library, "curl_mime_filedata", c.mime_filedata) &&
            bind(library, "curl_mime_filename", c.mime_filename) && bind(library, "curl_mime_type", c.mime_type) &&
            bind(library, "curl_slist_append", c.slist_append) &&
            bind(library, "curl_slist_free_all", c.slist_free_all);
        if (!bound) {
            loadError = "libcurl.so.4 lacks a function the upload needs";
            return std::nullopt;
        }
        return c;
    }();
    if (!curl) error = loadError;
    return curl ? &*curl : nullptr;
}

// Keeps the first 4096 bytes but reports all as taken, because libcurl aborts the transfer when
// the count differs. With 4000 bytes held and 200 arriving, 96 are appended.
std::size_t collectAnswer(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    answer->append(data, std::min(bytes, maxAnswerBytes - std::min(maxAnswerBytes, answer->size())));
    return bytes;
}

// For " id7\n" the first kept position is 1 and the last 3, so three characters remain. Text of
// nothing but white space gives an empty string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Carries the table along because the release functions are known only at run time.
struct CurlDeleter {
    const Curl* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
    void operator()(curl_mime* mime) const { curl->mime_free(mime); }
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

}  // namespace

UploadResult uploadReport(const UploadRequest& request) {
    UploadResult result;
    const Curl* c = loadCurl(result.error);
    if (!c) return result;
    const CurlDeleter deleter{c};
    std::unique_ptr<CURL, CurlDeleter> curl(c->easy_init(), deleter);
    if (!curl) {
        result.error = "cannot initialise the HTTP client";
        return result;
    }
    CURL* handle = curl.get();
    std::unique_ptr<curl_mime, CurlDeleter> form(c->mime_init(handle), deleter);
    for (const auto& [name, value] : request.fields) {
        curl_mimepart* part = c->mime_addpart(form.get());
        c->mime_name(part, name.c_str());
        // The length is passed explicitly, so a value may contain zero bytes.
        c->mime_data(part, value.data(), value.size());
    }
    curl_mimepart* dump = c->mime_addpart(form.get());
    c->mime_name(dump, minidumpField);
    // This only attaches the file; libcurl reads its contents during the transfer, so it must stay
    // in place until easy_perform returns.
    if (c->mime_filedata(dump, request.minidump.c_str()) != CURLE_OK) {
        result.error = "cannot read the minidump";
        return result;
    }
    c->mime_filename(dump, request.minidump.filename().c_str());
    c->mime_type(dump, "application/octet-stream");

    // No "Expect: 100-continue" round trip before the body.
    std::unique_ptr<curl_slist, CurlDeleter> headers(c->slist_append(nullptr, "Expect:"), deleter);

    std::string answer;
    char errorText[CURL_ERROR_SIZE] = {};
    c->easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    c->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");  // never sends the token in clear
    c->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);      // nor to another address
    c->easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    c->easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file of its own, the request uses the certificate authorities libcurl was set up
    // with.
    if (!request.certificateAuthorities.empty())
        c->easy_setopt(handle, CURLOPT_CAINFO, request.certificateAuthorities.c_str());
    c->easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    c->easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    c->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    c->easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    c->easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond);
    c->easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    c->easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectAnswer);
    c->easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    c->easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = c->easy_perform(handle);
    if (code != CURLE_OK) {
        // The buffer holds the more precise message, but libcurl may leave it empty; the general
        // text for the code then takes its place.
        result.error = errorText[0] ? errorText : c->easy_strerror(code);
        return result;
    }
    long status = 0;
    c->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // easy_perform also succeeds for error statuses, so they are sorted out here. Redirects are
    // not followed, and a 302 therefore ends as a failure.
    if (status < 200 || status > 299) {
        result.error = "the service answered with HTTP status " + std::to_string(status);
        return result;
    }
    result.ok = true;
    result.serverReportId = trimmed(answer);
    return result;
}

}  // namespace crash
