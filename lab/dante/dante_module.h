#pragma once
// The lab's simulated Dante module: busybox telnetd on a loopback address running
// dante_module.sh, which plays the module's shell and fetches images with a
// real TFTP client. It keeps what it fetched and every command it received.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace lab {

class DanteModule {
public:
    struct Settings {
        std::string platform = "bkn2";  // bkn2, bkn3, skye, or anything else (unknown)
        std::string username = "root";
        std::string password;
        std::string device_name = "korvan-dante";
        std::string web_version = "4.2";  // empty: no web page
        // none, download_error (the netflash download fails),
        // close_mid_flash (the connection closes after the download)
        std::string fault = "none";
        int dot_delay_us = 20000;  // pause after each progress dot
        int port = 0;              // telnet port; 0: a free one
        // The loopback address telnetd listens on: modules of several lab
        // devices each have one of their own, on the same port, as real
        // modules each have their own address.
        std::string address = "127.0.0.1";
        // Where the module shows the step of netflash it is in (the file
        // "step": download, check, program, done) and where a test holds it
        // in a step: while a file "hold-<step>" exists there, the module
        // stays in that step. Empty: neither.
        std::filesystem::path step_dir;
        // After fetching an image the module holds in its download step,
        // before it reports the download's progress, until release(): a test
        // acts while the update is surely in its download phase. Without a
        // step_dir the module keeps one of its own.
        bool hold_after_fetch = false;
        // Where the module keeps the image it wrote whole (flashed.bin), so
        // that its firmware outlives the program; empty: a folder of its own
        // that goes with the module.
        std::filesystem::path flash_dir;
        // Where the module makes its own folder ("dante-<pid>-XXXXXX"); empty:
        // the user's private folder in the temporary directory.
        std::filesystem::path parent_dir;
        // A shell file the module's script reads after its own functions:
        // a test's module redefines netflash3 / netflash4 there to misbehave
        // (it sees the same settings: DOT_DELAY, OUT_DIR, FLASH_DIR, ...).
        std::filesystem::path netflash_script;
    };

    // Starts telnetd and waits until it accepts connections (on another free
    // port when someone took the one picked); throws std::runtime_error.
    explicit DanteModule(Settings settings);
    ~DanteModule();
    DanteModule(const DanteModule&) = delete;
    DanteModule& operator=(const DanteModule&) = delete;

    int port() const { return m_port; }
    const std::string& address() const { return m_address; }
    // The pause after each progress dot the module was started with.
    int dot_delay_us() const { return m_dot_delay_us; }
    // The image the module fetched by TFTP (missing until a download completed).
    std::filesystem::path received_image() const { return m_dir / "received.bin"; }
    // The image the module wrote whole into its flash, its firmware from then
    // on (missing until a flash completed; a flash cut short leaves the last).
    std::filesystem::path flashed_image() const { return m_flash_dir / "flashed.bin"; }
    // Each command line the module's shell received, in order ("login NAME" first).
    std::vector<std::string> commands() const;
    // Waits until the module holds after a fetch (hold_after_fetch); false
    // when it did not within `timeout`.
    bool wait_until_held(std::chrono::milliseconds timeout) const;
    // Lets a holding module go on, now and at every later fetch.
    void release();

    // The folder the module keeps its files in.
    const std::filesystem::path& folder() const { return m_dir; }

private:
    void start(const std::filesystem::path& busybox, const std::filesystem::path& login);
    void end_telnetd();
    void stop();

    std::filesystem::path m_dir;
    std::filesystem::path m_step_dir;   // where the module shows its step
    std::filesystem::path m_flash_dir;  // where it keeps its firmware
    int m_port = 0;
    std::string m_address;
    int m_dot_delay_us = 0;
    pid_t m_pid = -1;
};

}  // namespace lab
