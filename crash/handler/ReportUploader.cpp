#include "crash/handler/ReportUploader.h"

#include <curl/curl.h>

#include <memory>

namespace crash {

namespace {

constexpr std::size_t maxAnswerBytes = 4096;
constexpr long connectTimeoutSeconds = 30;
// A transfer slower than 1 byte/s for a minute is given up.
constexpr long lowSpeedBytesPerSecond = 1;
constexpr long lowSpeedSeconds = 60;

std::size_t collectAnswer(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    answer->append(data, std::min(bytes, maxAnswerBytes - std::min(maxAnswerBytes, answer->size())));
    return bytes;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

UploadResult uploadReport(const UploadRequest& request) {
    UploadResult result;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "cannot initialise the HTTP client";
        return result;
    }
    CURL* handle = curl.get();
    std::unique_ptr<curl_mime, CurlDeleter> form(curl_mime_init(handle));
    for (const auto& [name, value] : request.fields) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    curl_mimepart* dump = curl_mime_addpart(form.get());
    curl_mime_name(dump, minidumpField);
    if (curl_mime_filedata(dump, request.minidump.c_str()) != CURLE_OK) {
        result.error = "cannot read the minidump";
        return result;
    }
    curl_mime_filename(dump, request.minidump.filename().c_str());
    curl_mime_type(dump, "application/octet-stream");

    // No "Expect: 100-continue" round trip before the body.
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Expect:"));

    std::string answer;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");  // never sends the token in clear
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);      // nor to another address
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.certificateAuthorities.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, request.certificateAuthorities.c_str());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        result.error = errorText[0] ? errorText : curl_easy_strerror(code);
        return result;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        result.error = "the service answered with HTTP status " + std::to_string(status);
        return result;
    }
    result.ok = true;
    result.serverReportId = trimmed(answer);
    return result;
}

}  // namespace crash
