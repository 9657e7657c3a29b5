#pragma once
// The lab's Dante modules announced as real ones announce themselves: an
// mDNS responder on loopback (224.0.0.251 joined on 127.0.0.1, port 5353)
// that answers each question for the modules' service with one reply per
// module, sent from the module's own address, holding the PTR record of its
// instance and, as additional records, its SRV record (a ".local" host of
// its own and its telnet port), its TXT pairs and its A record. It only
// works where loopback carries multicast (the private network of
// scripts/hermetic-run); elsewhere nobody hears it and nothing leaves the
// machine.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace lab {

class ModuleAnnouncer {
public:
    struct Module {
        std::string host;              // "korvan-dante-2.local"
        std::string address;           // its loopback address, "127.0.0.2"
        int port = 0;                  // its telnet port
        std::vector<std::string> txt;  // "key=value"
    };

    // Throws std::runtime_error when the responder cannot listen or a
    // module's address cannot be bound.
    ModuleAnnouncer(std::string service, std::vector<Module> modules, uint16_t port = 5353);
    ~ModuleAnnouncer();
    ModuleAnnouncer(const ModuleAnnouncer&) = delete;
    ModuleAnnouncer& operator=(const ModuleAnnouncer&) = delete;

    // Questions answered so far.
    int answered() const { return m_answered; }

    // The reply that announces `module` of `service` (a DNS message).
    static std::vector<uint8_t> reply(const std::string& service, const Module& module);

private:
    void run();

    std::string m_service;
    std::vector<Module> m_modules;
    std::vector<std::vector<uint8_t>> m_replies;
    int m_fd = -1;
    std::vector<int> m_reply_fds;  // one per module, bound to its address
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

}  // namespace lab
