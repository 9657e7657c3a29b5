#include "transfer/curl_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string_view>

#include "session/session_record.h"

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0.0.0 Safari/537.36";

// The scheme can be reported in upper case, so ASCII letters are folded first: "HTTPS" matches as
// "https". Null counts as not HTTP.
bool is_http_scheme(const char* scheme) {
    if (!scheme)
        return false;
    std::string lower;
    for (const char* p = scheme; *p; ++p)
        lower += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    return lower == "http" || lower == "https";
}

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != prefix[i])
            return false;
    }
    return true;
}

// Where one request writes, and what stopped it there.
struct Sink {
    std::ostream* out;
    std::uint64_t max_bytes;  // 0: no limit
    std::uint64_t written = 0;
    bool too_large = false;
    int write_errno = -1;  // set when a write to `out` failed
};

std::size_t write_to_sink(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * nmemb;
    if (sink->max_bytes != 0 && bytes > sink->max_bytes - sink->written) {
        sink->too_large = true;
        return 0;  // any short count makes libcurl stop with a write error
    }
    errno = 0;
    sink->out->write(data, static_cast<std::streamsize>(bytes));
    if (!*sink->out) {
        sink->write_errno = errno;
        return 0;
    }
    sink->written += bytes;
    return bytes;
}

int on_progress(void* client_data, curl_off_t download_total, curl_off_t download_now, curl_off_t,
                curl_off_t) {
    // The cast holds only while CURLOPT_XFERINFODATA points to exactly this std::function type, as
    // get_contents() sets it.
    auto* call = static_cast<std::function<bool(std::uint64_t, std::uint64_t)>*>(client_data);
    const bool go_on = (*call)(static_cast<std::uint64_t>(download_now < 0 ? 0 : download_now),
                               static_cast<std::uint64_t>(download_total < 0 ? 0 : download_total));
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // get_contents() turns into TransferCancelled.
    return go_on ? 0 : 1;
}

// Passes a body on to its stream and keeps its size and SHA-256 for the
// session recording.
class DigestingBuffer : public std::streambuf {
public:
    explicit DigestingBuffer(std::ostream& out) : m_out(out), m_context(EVP_MD_CTX_new()) {
        if (m_context)
            EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
    }
    std::uint64_t size() const { return m_size; }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_context || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1)
            return {};
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize n) override {
        m_out.write(data, n);
        if (m_context)
            EVP_DigestUpdate(m_context.get(), data, static_cast<std::size_t>(n));
        m_size += static_cast<std::uint64_t>(n);
        return m_out ? n : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::ostream& m_out;
    std::unique_ptr<EVP_MD_CTX, FreeContext> m_context;
    std::uint64_t m_size = 0;
};

// The address as a recording keeps it: without a user name or password.
std::string recorded_url(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const std::size_t host = scheme + 3;
    const std::size_t path = url.find('/', host);
    const std::size_t at = url.rfind('@', path == std::string::npos ? url.size() : path);
    if (at == std::string::npos || at < host)
        return url;
    return url.substr(0, host) + session_record::kSecretMarker + url.substr(at);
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
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Nothing but the three schemes the program fetches from, whatever a
    // server or a catalog names.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_sink);
    set_timeouts(m_timeouts);
}

void CurlClient::set_timeouts(const Timeouts& timeouts) {
    m_timeouts = timeouts;
    CURL* curl = static_cast<CURL*>(m_handle.get());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
    // Limit and time work as a pair: with the defaults, a transfer staying under 100 bytes per
    // second for 30 s is given up. The total duration has no limit, so a slow but steady download
    // can finish.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, timeouts.min_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(timeouts.low_speed_time.count()));
}

void CurlClient::set_certificate_authorities(const std::string& file) {
    CURL* curl = static_cast<CURL*>(m_handle.get());
    curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

CurlClient::~CurlClient() = default;

int CurlClient::get_contents(const std::string& url, std::ostream& out, std::uint64_t max_bytes) {
    if (!session_record::active())
        return perform(url, out, max_bytes);
    DigestingBuffer buffer(out);
    std::ostream digesting(&buffer);
    nlohmann::json fetched = {{"k", "fetch"}, {"url", recorded_url(url)}};
    try {
        const int result = perform(url, digesting, max_bytes);
        fetched["result"] = result == 0 ? "ok" : "http-status";
        fetched["http"] = m_status;
        fetched["size"] = buffer.size();
        fetched["sha256"] = buffer.hex();
        session_record::event(std::move(fetched));
        return result;
    } catch (const std::exception& e) {
        fetched["result"] = "failed";
        fetched["error"] = session_record::redact(e.what());
        session_record::event(std::move(fetched));
        throw;
    }
}

int CurlClient::perform(const std::string& url, std::ostream& out, std::uint64_t max_bytes) {
    if (m_request_observer)
        m_request_observer(url);
    // A request that is stopped already does not start.
    if (m_progress && !m_progress(url, 0, 0))
        throw TransferCancelled();
    CURL* curl = static_cast<CURL*>(m_handle.get());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    Sink sink{&out, max_bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    // An answer whose announced length is over the limit is refused before
    // its body; the sink holds the limit for answers that announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    // What came over https leaves https only by a redirect it may not take:
    // a document taken for having come over https must really have.
    const bool https = starts_with_nocase(url, "https://");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    std::function<bool(std::uint64_t, std::uint64_t)> call = [this, &url](std::uint64_t done,
                                                                          std::uint64_t total) {
        return !m_progress || m_progress(url, done, total);
    };
    m_status = 0;
    // libcurl's own words on a failure, such as the address and port that
    // refused the connection.
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&call));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode result = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    if (result == CURLE_ABORTED_BY_CALLBACK)
        throw TransferCancelled();
    if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED)
        throw TransferRefused("Download failed: " + url + " is larger than " +
                              std::to_string(max_bytes) + " bytes");
    if (sink.write_errno >= 0)
        throw std::runtime_error(
            "Cannot write what " + url + " sent: " +
            (sink.write_errno > 0 ? std::strerror(sink.write_errno) : "the output failed"));
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_TOO_MANY_REDIRECTS) {
        long redirects = 0;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
        char* target = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        if (redirects > 0 || target)
            throw TransferRefused(
                "Download failed: " + url + " redirects to " +
                (target ? std::string(target) : std::string(effective ? effective : "?")) +
                (https ? ", which is not https" : ", which is neither http nor https"));
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0)
            throw std::runtime_error("Download failed: no connection to the server within " +
                                     std::to_string(m_timeouts.connect.count()) + " s (" + url +
                                     ")");
        throw std::runtime_error(
            "Download failed: the server sent less than " +
            std::to_string(m_timeouts.min_bytes_per_second) + " bytes per second for " +
            std::to_string(m_timeouts.low_speed_time.count()) + " s (" + url + ")");
    }
    if (result != CURLE_OK) {
        std::string text = std::string("Download failed: ") + curl_easy_strerror(result);
        if (detail[0] != '\0')
            text += std::string(" (") + detail + ")";
        throw std::runtime_error(text);
    }

    // Local files have no status to look at.
    char* scheme = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || !is_http_scheme(scheme))
        return 0;

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    m_status = status;
    return (status >= 200 && status <= 299) ? 0 : 2;
}

std::size_t write_data(char* data, std::size_t size, std::size_t nmemb, void* stream) {
    const std::size_t bytes = size * nmemb;
    static_cast<std::ostream*>(stream)->write(data, static_cast<std::streamsize>(bytes));
    // A failed write shows only in the stream's state, so the caller has to check the stream after
    // the transfer, as fetch_verified does.
    return bytes;
}
