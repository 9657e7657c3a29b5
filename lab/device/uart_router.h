#pragma once
// Interface A of a Korvan device carries more than one thing: the command line
// at 115200 8N1 and, on devices with an STM32, its ROM bootloader at 8E1. The
// router hands the line to the first route whose condition holds for the
// current line state (settings and modem lines) and to the default peer
// otherwise. Every peer is attached to the same host link and sees every line
// change; only the active one receives bytes and sets the wire settings.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lab/d2xx_virtual/peers.h"

namespace korvan::lab {

class UartRouter : public d2xx_virtual::BytePeer {
public:
    using Condition = std::function<bool(const d2xx_virtual::LineState&)>;

    explicit UartRouter(std::shared_ptr<d2xx_virtual::BytePeer> default_peer);

    // Routes are tried in the order they were added.
    void add_route(std::shared_ptr<d2xx_virtual::BytePeer> peer, Condition condition);
    // The peer that receives bytes now.
    std::shared_ptr<d2xx_virtual::BytePeer> active() const;

    std::optional<d2xx_virtual::LineSettings> wire_settings() const override;
    void on_attach(std::shared_ptr<d2xx_virtual::HostLink> link) override;
    void on_detach() override;
    void on_line(const d2xx_virtual::LineState& line) override;
    void on_reset() override;
    void on_bytes(std::span<const uint8_t> bytes) override;

private:
    struct Route {
        std::shared_ptr<d2xx_virtual::BytePeer> peer;
        Condition condition;
    };
    std::vector<std::shared_ptr<d2xx_virtual::BytePeer>> all() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<d2xx_virtual::BytePeer> m_default;
    std::vector<Route> m_routes;
    std::shared_ptr<d2xx_virtual::HostLink> m_link;
    d2xx_virtual::LineState m_line;
};

}  // namespace korvan::lab
