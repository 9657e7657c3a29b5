#pragma once
// Updates a Dante network module: logs in to its shell over telnet, finds its
// platform, serves the image from a TFTP server on this computer and follows
// the module's netflash output to report progress.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "flash/dante/telnet_client.h"
#include "flash/dante/tftp_share.h"
#include "flash/iflasher.h"

class DanteFlasher : public IFlasher {
public:
    DanteFlasher(const std::string& hostname, unsigned port, const std::string& username,
                 const std::string& password, unsigned tftp_port,
                 std::chrono::milliseconds timeout);
    ~DanteFlasher() override;

    // Opens the telnet connection, logs in and identifies the module.
    void connect();
    // "bkn2", "bkn3", "skye_microblaze", or empty for an unknown platform.
    std::string get_platform() const;

    bool flash(const std::string& file) override;

    // The module fetches from `share` (the program's one TFTP server, which
    // serves several modules at once) instead of a server of this flasher's own.
    void use_tftp_share(std::shared_ptr<TftpShare> share) { m_tftp_share = std::move(share); }

    // The version read from the module's web page, or empty.
    const std::string& web_version() const { return m_web_version; }
    const std::string& device_name() const { return m_device_name; }

private:
    void send(const std::string& command);
    int expect(std::initializer_list<std::string> list);
    std::vector<std::string> get_answer() const;
    void run_tftp_server();
    bool netflash3(const std::string& file);
    bool netflash4(const std::string& file);
    void report(State state, uint64_t progress, uint64_t current, uint64_t total, bool cancellable);

    std::unique_ptr<simple_telnet_client::TelnetClient> m_telnet;
    int m_platform = -1;
    std::string m_hostname;
    std::string m_local_ip;
    uint32_t m_port;
    uint32_t m_tftp_port;
    std::string m_device_name;
    std::string m_username;
    std::string m_password;
    std::string m_last_command;
    std::string m_last_answer;
    std::string m_pending;
    std::string m_web_version;
    std::string m_web_page;
    boost::asio::io_context m_io_context;
    std::chrono::milliseconds m_timeout;

    // Handed from the flash thread to the TFTP thread before it starts: the
    // image the server serves and the one host it serves it to, and back once
    // bound: the port it listens on (m_tftp_port, or the one the system chose
    // when that is 0) or why it failed.
    std::filesystem::path m_tftp_image;
    boost::asio::ip::address m_module_address;
    uint32_t m_tftp_bound_port = 0;
    std::promise<void> m_tftp_ready;
    std::shared_ptr<TftpShare> m_tftp_share;
    uint64_t m_image_size = 0;
};

// Index of the first entry of `list` found in `text` (list order decides);
// `rest` becomes the text after it. -1 and `rest` unchanged when none is found.
int find_in_list(const std::string& text, const std::vector<std::string>& list, std::string& rest);

// This computer's IPv4 address as seen by `host`, dotted; empty on failure.
std::string get_local_ip_for_remote_host(const std::string& host, int port);

// Whether `host` is an mDNS name (".local", with or without the final dot).
bool is_mdns_name(const std::string& host);

// Whether a file name or path can be put on the module's shell command line
// as it is: letters, digits and . _ + - , @ % / only.
bool is_shell_safe_path(const std::string& path);
