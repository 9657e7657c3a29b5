#pragma once
// A byte-stream peer that forwards an interface's bytes to a TCP endpoint on
// loopback and the endpoint's bytes back to the host, so that a simulator in
// another process can stand behind a virtual chip.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lab/d2xx_virtual/peers.h"

namespace d2xx_virtual {

class TcpBridgePeer : public BytePeer {
public:
    // Connects to 127.0.0.1:port at once; throws std::runtime_error when that fails.
    explicit TcpBridgePeer(int port);
    ~TcpBridgePeer() override;
    TcpBridgePeer(const TcpBridgePeer&) = delete;
    TcpBridgePeer& operator=(const TcpBridgePeer&) = delete;

    void on_attach(std::shared_ptr<HostLink> link) override;
    void on_detach() override;
    void on_bytes(std::span<const uint8_t> bytes) override;

    // Whether the endpoint is still connected.
    bool connected() const { return m_connected; }

private:
    void pump();

    int m_socket = -1;
    int m_wake[2] = {-1, -1};  // wakes the pump thread for shutdown
    std::atomic<bool> m_connected{false};
    std::mutex m_mutex;
    std::shared_ptr<HostLink> m_link;
    std::thread m_thread;
};

}  // namespace d2xx_virtual
