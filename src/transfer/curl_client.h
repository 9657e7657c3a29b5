#pragma once
// The program's one HTTP/HTTPS/file client: a libcurl easy handle that lives
// as long as the object and is reused for every request, so connections can
// be kept between requests. Used from one thread at a time.
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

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
    // transfer throws std::runtime_error("Download failed: <libcurl error>").
    int get_contents(const std::string& url, std::ostream& out);

private:
    struct HandleDeleter {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, HandleDeleter> m_handle;
};

// libcurl write callback: `stream` is the std::ostream of the request.
std::size_t write_data(char* data, std::size_t size, std::size_t nmemb, void* stream);
