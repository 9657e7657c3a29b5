#include "lab/device/uart_router.h"

namespace korvan::lab {

UartRouter::UartRouter(std::shared_ptr<d2xx_virtual::BytePeer> default_peer)
    : m_default(std::move(default_peer)) {}

void UartRouter::add_route(std::shared_ptr<d2xx_virtual::BytePeer> peer, Condition condition) {
    std::shared_ptr<d2xx_virtual::HostLink> link;
    d2xx_virtual::LineState line;
    {
        std::lock_guard lock(m_mutex);
        m_routes.push_back({peer, std::move(condition)});
        link = m_link;
        line = m_line;
    }
    if (link) {
        peer->on_attach(link);
        peer->on_line(line);
    }
}

std::shared_ptr<d2xx_virtual::BytePeer> UartRouter::active() const {
    std::lock_guard lock(m_mutex);
    for (const auto& route : m_routes)
        if (route.condition(m_line))
            return route.peer;
    return m_default;
}

std::vector<std::shared_ptr<d2xx_virtual::BytePeer>> UartRouter::all() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<d2xx_virtual::BytePeer>> peers{m_default};
    for (const auto& route : m_routes)
        peers.push_back(route.peer);
    return peers;
}

std::optional<d2xx_virtual::LineSettings> UartRouter::wire_settings() const {
    return active()->wire_settings();
}

void UartRouter::on_attach(std::shared_ptr<d2xx_virtual::HostLink> link) {
    {
        std::lock_guard lock(m_mutex);
        m_link = link;
        m_line = link->line();
    }
    for (const auto& peer : all())
        peer->on_attach(link);
}

void UartRouter::on_detach() {
    {
        std::lock_guard lock(m_mutex);
        m_link.reset();
    }
    for (const auto& peer : all())
        peer->on_detach();
}

void UartRouter::on_line(const d2xx_virtual::LineState& line) {
    {
        std::lock_guard lock(m_mutex);
        m_line = line;
    }
    for (const auto& peer : all())
        peer->on_line(line);
}

void UartRouter::on_reset() {
    for (const auto& peer : all())
        peer->on_reset();
}

void UartRouter::on_bytes(std::span<const uint8_t> bytes) {
    active()->on_bytes(bytes);
}

}  // namespace korvan::lab
