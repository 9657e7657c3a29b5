#include "flash/dante/dante_flasher.h"

#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <locale>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "flash/dante/dante_platforms.h"
#include "tftp/tftp_server.h"
#include "util/log_device.h"
#include "util/translatable.h"

namespace fs = std::filesystem;

namespace {

// Why the TFTP server the module fetches from could not start and, where the
// port is taken, what the user can do, on a line of its own that the window
// shows translated.
std::string tftp_start_failure(int port, const std::exception& e) {
    std::string text =
        "Cannot start the TFTP server on UDP port " + std::to_string(port) + ": " + e.what();
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    if (system && system->code() == boost::asio::error::address_in_use)
        text += std::string(".\n") + N_("Another program (perhaps a TFTP server) uses this UDP "
                                        "port: close it, then run the update again.");
    return text;
}

const std::string kLineEnd = "\r\n";
constexpr size_t kTelnetBuffer = 2048;
constexpr uint64_t kNetflash3DownloadDot = 25600;
constexpr uint64_t kNetflash3ProgramDot = 256000;
constexpr uint64_t kNetflash4DownloadDot = 61440;
constexpr uint64_t kNetflash4ProgramDot = 39936;
// How often a wait for the module looks at its time limit and at a cancel.
constexpr std::chrono::milliseconds kWaitSlice(100);
// The bound of a login of its own (a connection check), where no step sets one.
constexpr std::chrono::seconds kLoginTimeLimit(60);
// How long the end of a step waits for the TFTP server to report the
// module's transfer, whose last acknowledgement may still be on its way.
constexpr std::chrono::seconds kFetchReportWait(2);
// Ctrl-C on the module's terminal.
const std::string kInterrupt = "\x03";

// The backward search stops at the first non-blank character, so a line of blanks gives an empty
// string and not a reversed range.
std::string trim(const std::string& line) {
    const auto& loc = std::locale::classic();
    auto is_space = [&loc](char c) { return std::isspace(c, loc); };
    auto begin = std::find_if_not(line.begin(), line.end(), is_space);
    auto end = std::find_if_not(line.rbegin(), std::string::const_reverse_iterator(begin), is_space)
                   .base();
    return std::string(begin, end);
}

// Stops the TFTP server's event loop and joins its thread on every way out
// of flash(), exceptions included.
class TftpThread {
public:
    TftpThread(boost::asio::io_context& io, std::thread thread)
        : m_io(io), m_thread(std::move(thread)) {}
    ~TftpThread() {
        // The stop must come before the join: the thread sits in io_context::run(), and joining
        // first could wait forever.
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    TftpThread(const TftpThread&) = delete;
    TftpThread& operator=(const TftpThread&) = delete;

private:
    boost::asio::io_context& m_io;
    std::thread m_thread;
};

// The IPv4 address the module is reached at: the address itself, or the
// catalog's own host name resolved.
boost::asio::ip::address module_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        throw IFlasher::Error("Cannot find the address of the Dante module " + host);
    sockaddr_in remote{};
    std::memcpy(&remote, result->ai_addr, sizeof remote);
    ::freeaddrinfo(result);
    return boost::asio::ip::address_v4(ntohl(remote.sin_addr.s_addr));
}

}  // namespace

// An entry early in the list wins even if a later one stands further forward in the text, and
// whatever precedes the match is dropped from `rest`. For ". . Completed" with "Completed" listed
// before ".", the result is 0 and the dots are gone.
int find_in_list(const std::string& text, const std::vector<std::string>& list, std::string& rest) {
    for (size_t i = 0; i < list.size(); ++i) {
        auto pos = text.find(list[i]);
        if (pos != std::string::npos) {
            rest = text.substr(pos + list[i].size());
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string get_local_ip_for_remote_host(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return {};
    }
    // Closes the socket on every return below, failures included.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what allows the result to be copied as a sockaddr_in
    // further down.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) {
        std::cerr << "gethostbyname failed for " << host << "\n";
        return {};
    }
    sockaddr_in remote{};
    std::memcpy(&remote, result->ai_addr, sizeof remote);
    ::freeaddrinfo(result);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    // A datagram connect only chooses the route and with it the local address.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        std::perror("connect");
        return {};
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The socket was never bound, so the address read here is the one the system picked for the
    // route.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        std::perror("getsockname");
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

bool is_mdns_name(const std::string& host) {
    std::string name = host;
    if (name.ends_with('.'))
        name.pop_back();
    if (name.size() < 6)
        return name.size() == 5 && strcasecmp(name.c_str(), "local") == 0;
    return strcasecmp(name.c_str() + name.size() - 6, ".local") == 0;
}

// A leading "-" is refused because a command could take the word for an option. The explicit
// ranges keep the result independent of the locale, and bytes of non-ASCII characters are refused.
bool is_shell_safe_path(const std::string& path) {
    if (path.empty() || path.front() == '-')
        return false;
    return std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._+-,@%/").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::chrono::milliseconds DanteTimeLimit::for_image(uint64_t size) const {
    const uint64_t rate = std::max<uint64_t>(bytes_per_second, 1);
    return base + std::chrono::milliseconds(size / rate * 1000 + size % rate * 1000 / rate);
}

DanteFlasher::DanteFlasher(const std::string& hostname, unsigned port, const std::string& username,
                           const std::string& password, unsigned tftp_port,
                           std::chrono::milliseconds timeout)
    : m_hostname(hostname),
      m_port(port),
      m_tftp_port(tftp_port),
      m_username(username),
      m_password(password),
      m_timeout(timeout),
      m_cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DanteFlasher::~DanteFlasher() {
    if (m_cancel_event >= 0)
        ::close(m_cancel_event);
}

void DanteFlasher::cancel() {
    IFlasher::cancel();
    if (m_cancel_event >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_cancel_event, &one, sizeof one);
    }
}

// The caller adds the line end itself. It becomes part of m_last_command, which expect and
// get_answer compare with the echo. connect must have created m_telnet first.
void DanteFlasher::send(const std::string& command) {
    m_telnet->execute(command);
    m_last_command = command;
    // What was left after the last match answered the previous command. Kept,
    // a prompt in it would satisfy the next wait for a prompt at once, and
    // every later wait would then read the answer of the command before.
    m_pending.clear();
}

int DanteFlasher::expect(std::initializer_list<std::string> list) {
    const std::vector<std::string> entries(list);
    std::string text = m_pending;
    // A fast module may have sent the awaited marker together with the last
    // one: look at what is left over before waiting for more, or the wait
    // would block on a module that has nothing more to say.
    if (!text.empty()) {
        int index = find_in_list(text, entries, m_pending);
        if (index >= 0) {
            m_last_answer = std::move(text);
            return index;
        }
    }
    bool first = true;
    for (;;) {
        std::optional<std::string> received;
        try {
            received = receive();
        } catch (const std::exception&) {
            // A module that said what went wrong before it fell silent or hung up.
            if (auto line = m_output.unfinished())
                fail_with_module_text(*line);
            throw;
        }
        if (!received)
            return kStopped;
        if (auto line = m_output.feed(*received))
            fail_with_module_text(*line);
        text += *received;
        if (first) {
            first = false;
            if (!m_last_command.empty() && text.starts_with(m_last_command))
                text.erase(0, m_last_command.size());  // the shell's echo
        }
        int index = find_in_list(text, entries, m_pending);
        if (index >= 0) {
            m_last_answer = std::move(text);
            return index;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> DanteFlasher::receive() {
    using clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // The telnet timeout counts in whole seconds: 999 ms lets a wait take
    // only what is already there.
    const milliseconds silence(m_timeout.count() / 1000 * 1000);
    const auto since = clock::now();
    for (;;) {
        const auto now = clock::now();
        if (m_deadline && now >= *m_deadline)
            throw Error("The Dante module did not finish within " +
                        std::to_string(m_allowed.count() / 1000) + " s");
        auto wait = std::chrono::ceil<milliseconds>(since + silence - now);
        const bool last = wait <= milliseconds(0);
        wait = std::clamp(wait, milliseconds(0), kWaitSlice);
        if (m_deadline)
            wait = std::min(wait, std::chrono::ceil<milliseconds>(*m_deadline - now));
        // A cancel is taken only when the module has nothing more to say:
        // what it said may be that its download has ended.
        if (m_may_stop && m_cancelled) {
            if (m_telnet->readable(milliseconds(0)))
                return m_telnet->response();
            return std::nullopt;
        }
        if (m_telnet->readable(wait, m_may_stop ? m_cancel_event : -1))
            return m_telnet->response();
        if (m_may_stop && m_cancelled)
            continue;  // looked at first thing in the next round
        if (last)
            throw std::runtime_error("timeout occurred");
    }
}

void DanteFlasher::fail_with_module_text(const std::string& line) {
    m_output.stop();
    throw Error("The Dante module reported: " + line);
}

std::vector<std::string> DanteFlasher::get_answer() const {
    std::vector<std::string> lines;
    std::istringstream in(m_last_answer);
    std::string line;
    while (std::getline(in, line)) {
        // Catches an echo that expect did not strip. getline removes only "\n", so the echo of
        // "uname -n\r\n" is read as "uname -n\r" and equals the command once "\n" is added back.
        if (lines.empty() && line + "\n" == m_last_command)
            continue;
        lines.push_back(trim(line));
    }
    return lines;
}

void DanteFlasher::connect() {
    // A ".local" name is the module's own claim over mDNS: only network
    // discovery, which checks that claim, may turn it into an address. The
    // ordinary resolver would take anyone's word for it.
    if (is_mdns_name(m_hostname))
        throw std::runtime_error("The Dante module " + m_hostname +
                                 " is an mDNS name: it is reached only at the address that "
                                 "network discovery found for it");
    static std::once_flag cleartext_said;
    std::call_once(cleartext_said, [] {
        SPDLOG_WARN(
            "the Dante module's login goes over telnet, which sends the password unencrypted: "
            "the module speaks nothing else; it is sent only to the module's address");
    });
    // A login of its own (a connection check) is bounded too: a module that
    // talks without end never keeps the caller.
    struct OwnLimit {
        DanteFlasher& flasher;
        bool own;
        ~OwnLimit() {
            if (own)
                flasher.m_deadline.reset();
        }
    } own_limit{*this, !m_deadline};
    if (own_limit.own) {
        m_allowed = kLoginTimeLimit;
        m_deadline = std::chrono::steady_clock::now() + m_allowed;
    }
    m_telnet = std::make_unique<simple_telnet_client::TelnetClient>(
        m_hostname, std::to_string(m_port), static_cast<unsigned long>(m_timeout.count() / 1000),
        kTelnetBuffer);
    m_pending.clear();
    m_last_command.clear();
    m_local_ip = get_local_ip_for_remote_host(m_hostname, static_cast<int>(m_port));

    expect({"login: "});
    send(m_username + kLineEnd);
    expect({"Password: "});
    send(m_password + kLineEnd);
    const int login = expect({"Login incorrect", "# "});
    // The password is needed only for the echo check above; keep no copy of it.
    m_last_command.clear();
    if (login == 0)
        throw std::runtime_error("Invalid password");

    send("uname -n" + kLineEnd);
    expect({"# "});
    auto answer = get_answer();
    m_device_name = answer.empty() ? std::string() : answer.front();

    send("uname -a" + kLineEnd);
    m_platform = expect({std::string(dante::kPlatforms[0].uname_text),
                         std::string(dante::kPlatforms[1].uname_text),
                         std::string(dante::kPlatforms[2].uname_text)});
    m_web_page = std::string(dante::kPlatforms[static_cast<size_t>(m_platform)].web_page);

    send(kLineEnd);
    expect({"# "});

    send("cat " + m_web_page + kLineEnd);
    switch (expect({": No such file or directory", "name=\"web-version\"", "#"})) {
        case 0:
            m_web_version.clear();
            break;
        case 1: {
            static const std::regex pattern(
                R"re(meta\s+name="web-version"\s+content="(\d+\.\d+)")re", std::regex::ECMAScript);
            for (const auto& line : get_answer()) {
                std::smatch match;
                if (std::regex_search(line, match, pattern)) {
                    m_web_version = match[1];
                    break;
                }
            }
            break;
        }
        default:
            break;
    }
}

// m_platform is -1 until connect has recognised the module, which gives the empty name.
std::string DanteFlasher::get_platform() const {
    if (m_platform < 0 || m_platform >= static_cast<int>(dante::kPlatforms.size()))
        return {};
    return std::string(dante::kPlatforms[static_cast<size_t>(m_platform)].name);
}

void DanteFlasher::report(State state, uint64_t progress, uint64_t current, uint64_t total,
                          bool cancellable) {
    // A module's dots count its progress; however many it sends, the
    // report never goes past the job.
    if (state != State::Waiting && total > 0) {
        current = std::min(current, total);
        progress = std::min<uint64_t>(progress, 1000);
    }
    m_progress_callback(state, static_cast<int>(progress), static_cast<int>(current),
                        static_cast<int>(total), cancellable);
}

void DanteFlasher::run_tftp_server() {
    std::optional<tftp::server> server;
    try {
        // The module's requests are diagnostics: they go to the run log.
        tftp::server::Settings settings;
        settings.log = [](const std::string& line) { SPDLOG_INFO("TFTP {}", line); };
        settings.transfer_ended = [fetches = m_own_fetches](const tftp::TransferEnd& end) {
            fetches->record(end);
        };
        server.emplace(m_io_context, static_cast<uint16_t>(m_tftp_port),
                       boost::asio::ip::address_v4::any(), std::move(settings));
        server->allow(m_tftp_image, m_module_address);
        server->start();
        m_tftp_bound_port = server->local_endpoint().port();
    } catch (...) {
        m_tftp_ready.set_exception(std::current_exception());
        return;
    }
    m_tftp_ready.set_value();
    m_io_context.run();
}

bool DanteFlasher::flash(const std::string& file) {
    m_cancelled = false;
    if (m_cancel_event >= 0) {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(m_cancel_event, &count, sizeof count);
    }

    // The image's name or path goes onto the module's command line: only
    // names that the shell takes literally are accepted.
    const fs::path image = fs::absolute(file);
    const std::string name = image.filename().string();
    if (!is_shell_safe_path(image.string()))
        throw Error("The image path " + file +
                    " contains characters that cannot be sent to the Dante module");
    std::error_code ec;
    m_image_size = fs::is_regular_file(image, ec) ? fs::file_size(image, ec) : 0;
    if (ec || !fs::is_regular_file(image))
        throw Error("Cannot read the image file " + file);
    if (m_image_size == 0)
        throw Error("The image file " + file + " is empty");
    m_image = image;
    m_output.stop();
    m_may_stop = false;

    for (uint64_t n = m_delay_before; n > 0; n -= std::min<uint64_t>(n, 100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        report(State::Waiting, n / 1000, 0, 0, true);
        if (m_cancelled)
            return false;
    }

    // The whole step, from the login to the module's last prompt, ends in
    // the time its image allows.
    struct StepLimit {
        DanteFlasher& flasher;
        ~StepLimit() {
            flasher.m_deadline.reset();
            flasher.m_may_stop = false;
            flasher.m_output.stop();
        }
    } step_limit{*this};
    m_allowed = m_time_limit.for_image(m_image_size);
    m_deadline = std::chrono::steady_clock::now() + m_allowed;

    connect();
    if (m_local_ip.empty())
        throw Error("Cannot find this computer's address towards " + m_hostname);

    // The server hands this image to this module only.
    m_tftp_image = image;
    m_module_address = module_address(m_hostname);
    std::unique_ptr<TftpShare::Offer> offer;
    std::optional<TftpThread> tftp_thread;
    if (m_tftp_share) {
        try {
            offer = m_tftp_share->offer(static_cast<uint16_t>(m_tftp_port), m_tftp_image,
                                        m_module_address);
        } catch (const std::exception& e) {
            throw Error(tftp_start_failure(m_tftp_port, e));
        }
        m_tftp_bound_port = offer->port();
        m_fetches = &offer->fetches();
    } else {
        m_fetches = m_own_fetches.get();
        m_tftp_ready = std::promise<void>();
        auto ready = m_tftp_ready.get_future();
        m_io_context.restart();
        tftp_thread.emplace(
            m_io_context,
            std::thread(korvan::util::with_log_device([this] { run_tftp_server(); })));
        try {
            ready.get();
        } catch (const std::exception& e) {
            throw Error(tftp_start_failure(m_tftp_port, e));
        }
    }

    const bool netflash4_platform = m_platform != 0 && m_platform != 2;
    const bool result = netflash4_platform ? netflash4(image.string()) : netflash3(name);
    // A stopped download ended the session; after an update the module's
    // shell is told to end it, which is no longer part of the update.
    if (m_telnet) {
        try {
            send("exit" + kLineEnd);
        } catch (const std::exception& e) {
            SPDLOG_INFO("Dante module: the session ended before \"exit\": {}", e.what());
        }
    }
    return result;
}

void DanteFlasher::start_netflash(const std::string& command) {
    m_netflash_sent = std::chrono::steady_clock::now();
    send(command);
    m_output.start(command);
    m_may_stop = true;
}

bool DanteFlasher::stop_download(const std::string& download_end) {
    m_may_stop = false;
    // The interrupt stops the module's netflash, and the session's end (its
    // shell goes with it) surely does. What the module said before may be
    // that its download had ended: its netflash then writes the image
    // whatever becomes of the session, and that is no cancel.
    std::string said = m_pending;
    try {
        m_telnet->execute(kInterrupt);
        // What has arrived already; a module that talks without a pause
        // is not waited for.
        const auto until = std::chrono::steady_clock::now() + kWaitSlice;
        while (std::chrono::steady_clock::now() < until &&
               m_telnet->readable(std::chrono::milliseconds(0)))
            said += m_telnet->response();
    } catch (const std::exception&) {
        // The module ended the session itself.
    }
    m_telnet.reset();
    m_output.stop();
    if (said.find(download_end) != std::string::npos)
        throw Error(
            "The Dante module had fetched the whole image when the cancel reached it and goes on "
            "writing it; its version shows once it has restarted");
    SPDLOG_INFO(
        "Dante module: cancelled during its download; its netflash is interrupted and the "
        "session ended, and the module keeps the firmware it has");
    return false;
}

bool DanteFlasher::download_ended(const std::string& download_end) {
    // What has arrived already; a module that talks without a pause is not
    // waited for.
    const auto until = std::chrono::steady_clock::now() + kWaitSlice;
    while (std::chrono::steady_clock::now() < until &&
           m_telnet->readable(std::chrono::milliseconds(0))) {
        const std::string text = m_telnet->response();
        if (auto line = m_output.feed(text))
            fail_with_module_text(*line);
        m_pending += text;
    }
    if (m_pending.find(download_end) == std::string::npos)
        return false;
    SPDLOG_INFO("Dante module: the cancel came after its download had ended; the step finishes");
    return true;
}

void DanteFlasher::past_download() {
    // The module has the image and checks it: from here on netflash runs to
    // its end whatever becomes of the session, so a cancel waits for it.
    m_may_stop = false;
}

void DanteFlasher::prove_update(uint64_t size) {
    if (auto line = m_output.unfinished())
        fail_with_module_text(*line);
    m_output.stop();
    const auto fetched =
        m_fetches->claim(m_telnet->peer_address(), m_image, m_netflash_sent, kFetchReportWait);
    if (!fetched.complete)
        throw Error(
            "The Dante module ended its update without fetching the whole image from "
            "this computer (" +
            std::to_string(fetched.bytes) + " of " + std::to_string(size) + " bytes)");
}

bool DanteFlasher::netflash3(const std::string& file) {
    const uint64_t size = m_image_size;
    std::ostringstream command;
    command << "netflash3 -p " << m_tftp_bound_port << " tftp://" << m_local_ip << "/"
            << std::quoted(file) << " dnt" << kLineEnd;
    start_netflash(command.str());

    report(State::Downloading, 0, 0, size, true);
    if (expect({"starting tftp download of"}) == kStopped)
        return stop_download("Completed");
    for (uint64_t b = 0;;) {
        const int index = expect({"Completed", ".", "error"});
        if (index == kStopped)
            return stop_download("Completed");
        if (index != 1)
            break;
        const uint64_t done = std::min(b, size);
        report(State::Downloading, 333 * done / size, done, size, true);
        b += kNetflash3DownloadDot;
        if (m_cancelled && !download_ended("Completed"))
            return stop_download("Completed");
    }

    past_download();
    report(State::Checking, 333, 0, size, false);
    expect({"part_mask:"});

    report(State::Programming, 666, 0, size, false);
    for (uint64_t b = 0;;) {
        if (expect({"# ", "."}) == 0)
            break;
        const uint64_t done = std::min(b, size);
        report(State::Programming, 666 + 333 * done / size, done, size, false);
        b += kNetflash3ProgramDot;
    }
    prove_update(size);
    report(State::Done, 1000, size, size, false);
    return true;
}

bool DanteFlasher::netflash4(const std::string& file) {
    const uint64_t size = m_image_size;
    start_netflash("netflash4 tftp://" + m_local_ip + ":" + std::to_string(m_tftp_bound_port) +
                   " " + file + " dnt" + kLineEnd);

    report(State::Downloading, 0, 0, size, true);
    if (expect({"Starting file download"}) == kStopped)
        return stop_download("transferred");
    for (uint64_t b = 0;;) {
        const int index = expect({"transferred", "."});
        if (index == kStopped)
            return stop_download("transferred");
        if (index == 0)
            break;
        const uint64_t done = std::min(b, size);
        report(State::Downloading, 333 * done / size, done, size, true);
        b += kNetflash4DownloadDot;
        if (m_cancelled && !download_ended("transferred"))
            return stop_download("transferred");
    }

    past_download();
    report(State::Checking, 333, 0, size, false);
    expect({"part_mask:"});

    report(State::Programming, 333, 0, size, false);
    for (uint64_t b = 0;;) {
        if (expect({"Erasing Flash", "Writing file to", "# ", "."}) == 2)
            break;
        const uint64_t done = std::min(b, size);
        report(State::Programming, 333 + 666 * done / size, done, size, false);
        b += kNetflash4ProgramDot;
    }
    prove_update(size);
    report(State::Done, 1000, size, size, false);
    return true;
}
