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
#include <optional>
#include <string>
#include <vector>

#include "flash/dante/fetch_ledger.h"
#include "flash/dante/module_output.h"
#include "flash/dante/telnet_client.h"
#include "flash/dante/tftp_share.h"
#include "flash/iflasher.h"

// How long a module may take for its whole update: `base` plus the image's
// size at `bytes_per_second`. A module that stops making progress (or sends
// dots without end) ends in an error there, and so does a cancel that waits
// for the step that cannot stop.
struct DanteTimeLimit {
    std::chrono::milliseconds base{std::chrono::minutes(2)};
    uint64_t bytes_per_second = 32 * 1024;

    std::chrono::milliseconds for_image(uint64_t size) const;
};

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
    // Asks the flasher to stop; a wait for the module notices it at once.
    void cancel() override;

    // The module fetches from `share` (the program's one TFTP server, which
    // serves several modules at once) instead of a server of this flasher's own.
    void use_tftp_share(std::shared_ptr<TftpShare> share) { m_tftp_share = std::move(share); }

    void set_time_limit(DanteTimeLimit limit) { m_time_limit = limit; }

    // The version read from the module's web page, or empty.
    const std::string& web_version() const { return m_web_version; }
    const std::string& device_name() const { return m_device_name; }

private:
    // What expect() returns when a cancel came while the module may still stop.
    static constexpr int kStopped = -1;

    void send(const std::string& command);
    int expect(std::initializer_list<std::string> list);
    // The next text from the module; none when a cancel came while the
    // module may still stop. Throws at the time limit or when the module
    // stays silent for the telnet timeout.
    std::optional<std::string> receive();
    // Sends the netflash command; from then on the module's output is
    // watched for failures and a cancel may stop it until it has fetched.
    void start_netflash(const std::string& command);
    // A cancel during the download: the module's netflash is interrupted
    // and the session ends; its firmware stays as it was. `download_end` is
    // the module's word for a download that has ended: said already, the
    // module writes the image anyway, which is a failure of the cancel.
    bool stop_download(const std::string& download_end);
    // Whether the module has said that its download ended, in what it sent
    // already (kept for the next expect()): a cancel then comes too late.
    bool download_ended(const std::string& download_end);
    // The module's point of no return: it has the image and checks it.
    void past_download();
    // The end of the module's netflash: no failure text, and the whole image
    // fetched from this computer's TFTP server.
    void prove_update(uint64_t size);
    [[noreturn]] void fail_with_module_text(const std::string& line);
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
    std::filesystem::path m_image;  // absolute

    DanteTimeLimit m_time_limit;
    // Where the whole step (or a connection check's login) must have ended.
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::chrono::milliseconds m_allowed{0};  // the time the deadline allows, for its message
    bool m_may_stop = false;                 // a cancel stops the module now
    dante::ModuleOutput m_output;
    // The transfers of the server the module fetches from (the share's, or
    // this flasher's own) and when the netflash command went out.
    std::shared_ptr<FetchLedger> m_own_fetches = std::make_shared<FetchLedger>();
    FetchLedger* m_fetches = nullptr;
    std::chrono::steady_clock::time_point m_netflash_sent;
    // Readable once cancel() was called: it wakes a wait for the module.
    int m_cancel_event = -1;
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
