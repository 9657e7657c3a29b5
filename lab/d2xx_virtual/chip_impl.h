#pragma once
// Inside of the virtual bus, shared by the chip registry and the FT_ functions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "d2xx/d2xx.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/d2xx_virtual/rx_queue.h"

namespace d2xx_virtual::detail {

using Clock = std::chrono::steady_clock;

// What all interfaces of one chip share; outlives the chip object while a
// handle still refers to one of its interfaces.
struct ChipShared {
    ChipType type = ChipType::ft2232h;
    uint32_t id = 0;  // vendor << 16 | product
    std::atomic<bool> plugged{true};
    std::atomic<bool> time_model{false};
    std::atomic<unsigned> bitbang_multiple{kBitbangClockMultiple};
};

class InterfaceImpl;

// The peer's handle. It never owns the peer (a peer's own thread must never
// end up releasing the last reference to it): the interface owns the peer and
// deactivates the link, waiting for any send in progress, before letting go.
class LinkImpl : public HostLink {
public:
    LinkImpl(std::weak_ptr<InterfaceImpl> iface, BytePeer* peer)
        : m_iface(std::move(iface)), m_peer(peer) {}
    void send(std::span<const uint8_t> bytes) override;
    LineState line() const override;
    void unplug_chip() override;
    bool plugged() const override;
    void deactivate();

private:
    std::weak_ptr<InterfaceImpl> m_iface;
    std::shared_mutex m_mutex;  // shared while sending, exclusive to deactivate
    BytePeer* m_peer;           // null once deactivated
};

class InterfaceImpl : public Interface, public std::enable_shared_from_this<InterfaceImpl> {
public:
    InterfaceImpl(std::shared_ptr<ChipShared> chip, InterfaceLayout layout, std::size_t index);
    ~InterfaceImpl() override;

    // Interface
    const InterfaceLayout& layout() const override { return m_layout; }
    char letter() const override { return static_cast<char>('A' + m_index); }
    void attach(std::shared_ptr<BytePeer> peer) override;
    void attach_pins(std::shared_ptr<PinPeer> peer) override;
    void attach_mpsse(std::shared_ptr<MpsseEngine> engine) override;
    void set_faults(const Faults& faults) override;
    Faults faults() const override;
    InterfaceState state() const override;

    // Used by the FT_ functions. Each returns a D2XX status.
    bool plugged() const { return m_chip->plugged; }
    bool refused(FailCall call) const;
    FT_STATUS open();
    FT_STATUS close();
    FT_STATUS reset_device();
    FT_STATUS purge(DWORD mask);
    FT_STATUS set_bit_mode(UCHAR direction, UCHAR mode);
    FT_STATUS set_latency(UCHAR ms);
    FT_STATUS get_latency(UCHAR* ms);
    FT_STATUS set_baud(DWORD baud);
    FT_STATUS set_data_characteristics(UCHAR bits, UCHAR stop, UCHAR parity);
    FT_STATUS set_timeouts(DWORD read_ms, DWORD write_ms);
    FT_STATUS set_in_transfer_size(DWORD bytes);
    FT_STATUS queue_status(DWORD* rx);
    FT_STATUS read(uint8_t* buffer, DWORD size, DWORD* got);
    FT_STATUS write(const uint8_t* buffer, DWORD size, DWORD* written);
    FT_STATUS set_modem(bool rts_line, bool value);

    // For the link and the registry.
    void deliver_from_peer(std::span<const uint8_t> bytes, const std::optional<LineSettings>& wire);
    LineState line_state() const;
    void wake();  // after unplug: lets blocked readers see it
    const std::shared_ptr<ChipShared>& chip() const { return m_chip; }
    bool is_open() const;
    std::size_t index() const { return m_index; }

private:
    // Queues bytes for the host; with the time model the first arrives at the
    // chip at `first`, the others `spacing` apart.
    void enqueue_locked(std::span<const uint8_t> bytes, Clock::time_point first,
                        std::chrono::nanoseconds spacing);
    void enqueue_now_locked(std::span<const uint8_t> bytes, Clock::time_point now);
    FT_STATUS write_sync_bitbang(std::span<const uint8_t> data, uint8_t direction, bool timed,
                                 uint32_t baud, DWORD* written);
    void control_request() const;
    // One bit-bang sample's time at `baud` and the chip's clock multiple.
    std::chrono::nanoseconds sample_period(uint32_t baud, bool synchronous) const;
    void advance_visible_locked(Clock::time_point now);
    void clear_rx_locked();
    void notify_line(const LineState& before);
    uint32_t max_baud() const;

    const std::shared_ptr<ChipShared> m_chip;
    const InterfaceLayout m_layout;
    const std::size_t m_index;

    // Serialises host calls on this interface with the peer callbacks they make.
    std::mutex m_call_mutex;
    std::shared_ptr<BytePeer> m_peer;
    std::shared_ptr<LinkImpl> m_link;
    std::shared_ptr<PinPeer> m_pins;
    std::shared_ptr<MpsseEngine> m_mpsse;
    // The eight pins in bit-bang, under the call mutex too: the output latch
    // (the last sample driven, high at power-on) and what the pin peer drives
    // on the inputs.
    uint8_t m_output_latch = 0xFF;
    uint8_t m_peer_inputs = 0xFF;
    std::vector<uint8_t> m_peer_levels;  // the pin peer's answers to one piece of a write

    // Guards everything below; never held while a peer is called.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    RxQueue m_rx;
    std::size_t m_visible = 0;             // leading entries of m_rx the host can read
    Clock::time_point m_wire_free{};       // when the peer-to-chip wire is idle again
    Clock::time_point m_group_deadline{};  // latency timer of the pending packet
    std::size_t m_group_count = 0;         // bytes in the pending packet
    Clock::time_point m_last_packet{};     // when the chip last sent a packet to the host
    uint64_t m_stray_countdown = 0;        // see Faults::stray_after
    uint32_t m_noise = 0x2545F491u;
    Faults m_faults;
    InterfaceState m_state;
};

class ChipImpl : public VirtualChip {
public:
    explicit ChipImpl(ChipLayout layout);
    const ChipLayout& layout() const override { return m_layout; }
    std::size_t interface_count() const override { return m_interfaces.size(); }
    Interface& interface(std::size_t index) override { return *m_interfaces.at(index); }
    void unplug() override;
    bool plugged() const override { return m_shared->plugged; }
    void set_time_model(bool enabled) override { m_shared->time_model = enabled; }
    bool time_model() const override { return m_shared->time_model; }
    void set_bitbang_clock_multiple(unsigned multiple) override {
        m_shared->bitbang_multiple = std::max(multiple, 1u);
    }
    unsigned bitbang_clock_multiple() const override { return m_shared->bitbang_multiple; }

    const std::vector<std::shared_ptr<InterfaceImpl>>& interfaces() const { return m_interfaces; }
    const std::shared_ptr<ChipShared>& shared() const { return m_shared; }

private:
    ChipLayout m_layout;
    std::shared_ptr<ChipShared> m_shared;
    std::vector<std::shared_ptr<InterfaceImpl>> m_interfaces;
};

// The bus: chips in plug order.
std::vector<std::shared_ptr<ChipImpl>> plugged_chips();
void remove_chip(const ChipImpl* chip);

}  // namespace d2xx_virtual::detail
