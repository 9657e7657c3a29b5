/*
 * Runs a python3 HTTP server as a child process for a test, and makes the throwaway certificate
 * that lets it serve https. Both sides meet in a temporary state folder: the child leaves its port
 * and request log there, and this side reads them back. Construction ends once the port is known,
 * so URLs can be built at once.
 */
#include "support/http_server.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvan::test {

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    TestCertificate made{folder / "cert.pem", folder / "key.pem"};
    std::string output;
    // The key stays unencrypted (-nodes), so no passphrase is asked for. The address is in
    // subjectAltName because clients match an IP address there.
    const int code = run_command(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", made.key.string(), "-out", made.cert.string(), "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        &output);
    if (code != 0)
        throw std::runtime_error("openssl could not make a test certificate: " + output);
    return made;
}

HttpServer::HttpServer(std::filesystem::path root) : HttpServer(std::move(root), {}, {}) {}

HttpServer::HttpServer(std::filesystem::path root, const std::filesystem::path& tls_cert,
                       const std::filesystem::path& tls_key)
    : m_root(std::move(root)), m_tls(!tls_cert.empty()) {
    // A writable array, since mkdtemp replaces the XXXXXX in place.
    char templ[] = "/tmp/korvan-http-XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("mkdtemp failed");
    m_state = templ;
    auto port_file = m_state / "port";
    auto script = source_dir() / "tests" / "support" / "http_server.py";
    std::vector<std::string> args{
        "python3",     script.string(),    "--dir", m_root.string(),
        "--port-file", port_file.string(), "--log", (m_state / "requests.log").string()};
    if (m_tls)
        args.insert(args.end(), {"--tls-cert", tls_cert.string(), "--tls-key", tls_key.string()});
    m_process = std::make_unique<Subprocess>(args);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The port file doubles as the ready signal; a child that exits early ends the wait before the
    // 15 seconds are up.
    while (!std::filesystem::exists(port_file)) {
        if (!m_process->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("HTTP test server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_port = std::stoi(read_file(port_file));
}

HttpServer::~HttpServer() {
    // The child goes first, so that it does not write to the folder during its removal.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(m_state, ec);
}

void HttpServer::stop() {
    if (m_process)
        m_process->stop();
}

std::string HttpServer::url(const std::string& path) const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
}

// Still works after stop(), as the folder stays until destruction; with no log file the list is
// empty.
std::vector<std::string> HttpServer::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(m_state / "requests.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace korvan::test
