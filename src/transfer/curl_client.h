#pragma once
// The program's one HTTP/HTTPS/file client: a libcurl easy handle that lives
// as long as the object and is reused for every request, so connections can
// be kept between requests. Used from one thread at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

// A transfer stopped because its progress handler asked for it.
class TransferCancelled : public std::runtime_error {
public:
    TransferCancelled() : std::runtime_error("Download cancelled") {}
};

// A transfer the client stopped itself and that another attempt would not
// change: the answer grew past the limit of the request, or the server
// redirected it where the request may not follow.
class TransferRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CurlClient {
public:
    // Throws std::runtime_error("Failed to initialize libcurl") when no handle can be made.
    CurlClient();
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Fetches `url` and writes the body to `out` as it arrives. Returns 0 on
    // success (and for non-HTTP schemes), 2 when an HTTP(S) request ended with
    // a status outside 200..299 (the body is written all the same). A failed
    // transfer throws std::runtime_error("Download failed: <libcurl error>"),
    // followed by libcurl's detail in brackets where it gives one,
    // with its own text for a connection that is not made in time and for a
    // transfer that stalls; a transfer stopped by the progress handler throws
    // TransferCancelled.
    // With `max_bytes` (0: no limit) an answer announced or arriving longer
    // than that is stopped and throws TransferRefused ("Download failed:
    // <url> is larger than N bytes"); only its first `max_bytes` reach `out`.
    // A redirect is followed only to https from an https URL (and to http
    // or https from an http URL); any other throws TransferRefused. A write
    // to `out` that fails stops the transfer and throws std::runtime_error
    // ("Cannot write what <url> sent: <reason>").
    int get_contents(const std::string& url, std::ostream& out, std::uint64_t max_bytes = 0);
    // The HTTP status of the last request that got an answer (0 for other
    // schemes and before the first).
    long last_http_status() const { return m_status; }

    // Called while a transfer runs (from the thread that called
    // get_contents) with the URL and the bytes received and expected (0 when
    // unknown); returning false stops the transfer.
    using ProgressHandler =
        std::function<bool(const std::string& url, std::uint64_t done, std::uint64_t total)>;
    void set_progress_handler(ProgressHandler handler) { m_progress = std::move(handler); }
    // Called with the URL as each request starts, before the progress handler.
    void set_request_observer(std::function<void(const std::string& url)> observer) {
        m_request_observer = std::move(observer);
    }

    // How long a connection may take, and how long a transfer may stay below
    // `min_bytes_per_second` before it is given up.
    struct Timeouts {
        std::chrono::seconds connect{15};
        std::chrono::seconds low_speed_time{30};
        long min_bytes_per_second = 100;
    };
    void set_timeouts(const Timeouts& timeouts);

    // Trusts the certificate authorities in the PEM file `file` instead of
    // the system's, for a mirror whose server has a certificate of its own
    // authority. Peer and host are still verified.
    void set_certificate_authorities(const std::string& file);
    const Timeouts& timeouts() const { return m_timeouts; }

private:
    int perform(const std::string& url, std::ostream& out, std::uint64_t max_bytes);

    struct HandleDeleter {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, HandleDeleter> m_handle;
    ProgressHandler m_progress;
    std::function<void(const std::string&)> m_request_observer;
    Timeouts m_timeouts;
    long m_status = 0;
};

// libcurl write callback: `stream` is the std::ostream of the request.
std::size_t write_data(char* data, std::size_t size, std::size_t nmemb, void* stream);
