#pragma once
// A real HTTP server on 127.0.0.1 (python3's http.server) serving one folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace korvan::test {

// A self-signed certificate for 127.0.0.1 and its key, made with OpenSSL's
// command line in `folder` (cert.pem, key.pem); a client that trusts
// cert.pem verifies a server on 127.0.0.1 that shows it.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
TestCertificate make_test_certificate(const std::filesystem::path& folder);

class HttpServer {
public:
    explicit HttpServer(std::filesystem::path root);
    // The same over https with the certificate and key (PEM files) given.
    HttpServer(std::filesystem::path root, const std::filesystem::path& tls_cert,
               const std::filesystem::path& tls_key);
    ~HttpServer();

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" (https with TLS) followed by the path (which
    // should begin with "/").
    std::string url(const std::string& path = "/") const;
    // One "METHOD PATH STATUS" line per request served so far.
    std::vector<std::string> requests() const;
    void stop();

private:
    std::filesystem::path m_root;
    std::filesystem::path m_state;
    std::unique_ptr<Subprocess> m_process;
    int m_port = 0;
    bool m_tls = false;
};

}  // namespace korvan::test
