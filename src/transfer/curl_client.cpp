#include "transfer/curl_client.h"

#include <curl/curl.h>

#include <stdexcept>
#include <string_view>

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0.0.0 Safari/537.36";

bool is_http_scheme(const char* scheme) {
    if (!scheme)
        return false;
    std::string lower;
    for (const char* p = scheme; *p; ++p)
        lower += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    return lower == "http" || lower == "https";
}

}  // namespace

void CurlClient::HandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

CurlClient::CurlClient() : m_handle(curl_easy_init()) {
    if (!m_handle)
        throw std::runtime_error("Failed to initialize libcurl");
    CURL* curl = static_cast<CURL*>(m_handle.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_data);
}

CurlClient::~CurlClient() = default;

int CurlClient::get_contents(const std::string& url, std::ostream& out) {
    CURL* curl = static_cast<CURL*>(m_handle.get());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&out));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK)
        throw std::runtime_error(std::string("Download failed: ") + curl_easy_strerror(result));

    // Local files have no status to look at.
    char* scheme = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || !is_http_scheme(scheme))
        return 0;

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return (status >= 200 && status <= 299) ? 0 : 2;
}

std::size_t write_data(char* data, std::size_t size, std::size_t nmemb, void* stream) {
    const std::size_t bytes = size * nmemb;
    static_cast<std::ostream*>(stream)->write(data, static_cast<std::streamsize>(bytes));
    return bytes;
}
