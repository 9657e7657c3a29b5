/*
 * Answers a USB host's control and bulk requests as an FT2232H would, on top of the two interfaces
 * of a virtual chip. UsbFt2232h builds the descriptors itself and picks a Channel by the low byte
 * of a vendor request's index or by the endpoint number. Within a Channel, OUT bytes queue in
 * m_tx, pump_locked() feeds them to the chip's engine, and what the engine returns gathers in m_rx
 * until bulk_in() packs it behind status bytes. Bulk transfers need a claimed channel, and
 * claiming starts it with power-up settings and empty FIFOs. Methods ending in _locked expect the
 * caller to hold the channel's mutex.
 */
#include "lab/usb/ft2232h.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>

#include "lab/d2xx_virtual/chip_impl.h"
#include "lab/usb/baud_divisor.h"

namespace korvan::usb_lab {
namespace {

using Clock = std::chrono::steady_clock;
using d2xx_virtual::detail::InterfaceImpl;

// 510 bytes: each IN packet gives up its first two bytes to the status.
constexpr std::size_t packet_payload = UsbFt2232h::packet_size - 2;

// FTDI vendor requests (FTDI's application notes on the chips' USB commands).
enum Request : uint8_t {
    request_reset = 0x00,
    request_modem_control = 0x01,
    request_flow_control = 0x02,
    request_baud_rate = 0x03,
    request_data = 0x04,
    request_modem_status = 0x05,
    request_event_char = 0x06,
    request_error_char = 0x07,
    request_set_latency = 0x09,
    request_get_latency = 0x0A,
    request_bit_mode = 0x0B,
    request_read_pins = 0x0C,
    // Answered in UsbFt2232h::control() before a channel is chosen, so Channel::request() has no
    // case for it.
    request_read_eeprom = 0x90,
};
// The value of request_reset. Zero does the work of both purges and also resets the chip side.
enum ResetValue : uint16_t { reset_sio = 0, purge_transmit = 1, purge_receive = 2 };

// Mode numbers as they arrive in the high byte of the bit mode request's value. These two are
// named because pump_locked() must hold them back when the receive FIFO is full.
constexpr uint8_t mode_sync_bitbang = 0x04;
constexpr uint8_t mode_mpsse = 0x02;

// USB descriptors are little-endian: 0x0403 goes out as 03 04.
void append_word(std::vector<uint8_t>& out, uint16_t w) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>(w >> 8));
}

// Builds a string descriptor of 16-bit units, so "FTDI" takes 2 + 2 * 4 = 10 bytes. The length has
// to fit one byte, which limits the text to 126 characters.
std::vector<uint8_t> string_of(const std::string& text) {
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
    // The cast to uint8_t stops a negative char from being sign-extended into the high byte.
    for (char c : text)
        append_word(out, static_cast<uint8_t>(c));
    return out;
}

}  // namespace

// One interface of the chip: its FIFOs and what the host set.
class UsbFt2232h::Channel {
public:
    // The channel calls gone() with m_mutex held, so the callback must not call back into the
    // channel.
    Channel(InterfaceImpl& chip_side, std::function<bool()> gone)
        : m_chip(chip_side), m_gone(std::move(gone)) {}

    int claim() {
        std::lock_guard lock(m_mutex);
        if (m_claimed)
            return LIBUSB_ERROR_BUSY;
        // A chip side that cannot be opened looks to the host like an interface someone else
        // holds.
        if (m_chip.open() != FT_OK)
            return LIBUSB_ERROR_BUSY;
        m_claimed = true;
        power_up_locked();
        return 0;
    }

    // A bus reset: the settings a chip has after power-up, empty FIFOs.
    void reset() {
        std::lock_guard lock(m_mutex);
        power_up_locked();
        // The chip side is open only while the channel is claimed, so an unclaimed channel just
        // has its own state reset.
        if (m_claimed) {
            (void)m_chip.set_bit_mode(0, 0);
            apply_rate_locked();
        }
        // The transmit FIFO is empty now, so a writer waiting for room can go on.
        m_space.notify_all();
    }

    // Does nothing on an unclaimed channel, so a repeated release is harmless. Bytes left in the
    // FIFOs are dropped by the next claim().
    void release() {
        std::lock_guard lock(m_mutex);
        if (!m_claimed)
            return;
        m_claimed = false;
        m_chip.close();
        // A writer blocked in bulk_out() wakes, finds the claim gone and returns an I/O error.
        m_space.notify_all();
    }

    bool claimed() const {
        std::lock_guard lock(m_mutex);
        return m_claimed;
    }

    ChannelSettings settings() const {
        std::lock_guard lock(m_mutex);
        return m_settings;
    }

    InCounters in_counters() const {
        std::lock_guard lock(m_mutex);
        return m_in_counters;
    }

    // Lets a writer blocked in bulk_out() check m_gone again. A reader does not wait on m_space:
    // it sleeps in the chip's read and checks when that returns.
    void wake() { m_space.notify_all(); }

    // The vendor requests aimed at this channel; LIBUSB_ERROR_PIPE (a stall)
    // for what the chip refuses.
    int request(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);

    int bulk_out(const uint8_t* data, int length, int* transferred, unsigned timeout_ms);
    int bulk_in(uint8_t* data, int length, int* transferred, unsigned timeout_ms);

private:
    // A failed query counts as an empty queue.
    std::size_t queued_in_chip() {
        DWORD n = 0;
        return m_chip.queue_status(&n) == FT_OK ? n : 0;
    }
    // The rate depends on both the baud register and the bit mode, so this must run after a change
    // to either. At 9600 baud a bit-bang mode is clocked at 2400, while UART and MPSSE get 9600.
    void apply_rate_locked() {
        const bool bitbang = m_settings.bit_mode != 0 && m_settings.bit_mode != mode_mpsse;
        (void)m_chip.set_baud(bitbang ? m_settings.sample_rate() : m_settings.baud);
    }
    // Resets only what the channel itself keeps; reset() makes the matching calls on the chip
    // side. The latency timer starts afresh from here.
    void power_up_locked() {
        m_settings = ChannelSettings{};
        m_settings.baud = 9600;
        m_tx.clear();
        m_rx.clear();
        m_last_packet = Clock::now();
    }
    void pump_locked();
    void drain_locked();
    std::vector<uint8_t> status_bytes_locked() const {
        // Modem status (low nibble always 1; no CTS/DSR/RI/DCD wired) and line
        // status (transmitter empty when nothing waits).
        return {0x01, static_cast<uint8_t>(m_tx.empty() ? 0x60 : 0x00)};
    }

    // Belongs to the VirtualChip that UsbFt2232h holds; its m_chip is declared before m_channels,
    // so the channels are destroyed first.
    InterfaceImpl& m_chip;
    std::function<bool()> m_gone;
    // Guards the settings, FIFOs and counters. bulk_in() lets go of it while it waits for bytes,
    // so requests and writes can go on meanwhile.
    mutable std::mutex m_mutex;
    std::condition_variable m_space;  // transmit FIFO room or receive FIFO drained
    std::mutex m_in_mutex;            // one IN transfer at a time
    bool m_claimed = false;
    ChannelSettings m_settings;
    // The last byte driven in a bit-bang mode, kept for request_read_pins.
    uint8_t m_last_output = 0xFF;
    // Bytes accepted from the host that the engine has not taken. Only bulk_out() adds to it, and
    // never beyond fifo_size.
    std::deque<uint8_t> m_tx;
    std::deque<uint8_t> m_rx;
    // Start of the latency timer: set at power-up and whenever an IN transfer is answered with
    // data or status.
    Clock::time_point m_last_packet{};
    InCounters m_in_counters;
};

// Moves bytes from the transmit FIFO into the chip's engine while it may take
// them: in synchronous bit-bang and MPSSE only while the receive FIFO (bytes
// here plus those the engine produced) has room.
void UsbFt2232h::Channel::pump_locked() {
    while (!m_tx.empty()) {
        std::size_t take = m_tx.size();
        const uint8_t mode = m_settings.bit_mode;
        if (mode == mode_sync_bitbang || mode == mode_mpsse) {
            // Bytes still in the engine count as well, since they will need room in the same FIFO.
            const std::size_t fill = m_rx.size() + queued_in_chip();
            if (fill >= fifo_size)
                break;
            // Synchronous bit-bang returns one sample for each byte written, so with 4000 bytes
            // waiting only 96 more may go. MPSSE commands have no such one-to-one reply, so there
            // the whole queue goes as soon as there is any room.
            if (mode == mode_sync_bitbang)
                take = std::min(take, fifo_size - fill);
        }
        std::vector<uint8_t> chunk(m_tx.begin(), m_tx.begin() + static_cast<std::ptrdiff_t>(take));
        m_tx.erase(m_tx.begin(), m_tx.begin() + static_cast<std::ptrdiff_t>(take));
        // Covers every bit-bang mode. The chunk cannot be empty here: m_tx held bytes and a full
        // receive FIFO has already left the loop.
        if (mode != 0 && mode != mode_mpsse)
            m_last_output = chunk.back();
        DWORD written = 0;
        if (m_chip.write(chunk.data(), static_cast<DWORD>(chunk.size()), &written) != FT_OK)
            break;
    }
    // Sent even when nothing moved; waiting writers check for room again themselves.
    m_space.notify_all();
}

// Takes what the chip's engine holds for the host without waiting.
void UsbFt2232h::Channel::drain_locked() {
    // Asking for exactly the queued count is what keeps the read from waiting.
    const std::size_t n = queued_in_chip();
    if (n == 0)
        return;
    std::vector<uint8_t> bytes(n);
    DWORD got = 0;
    m_chip.read(bytes.data(), static_cast<DWORD>(n), &got);
    m_rx.insert(m_rx.end(), bytes.begin(), bytes.begin() + got);
}

int UsbFt2232h::Channel::bulk_out(const uint8_t* data, int length, int* transferred,
                                  unsigned timeout_ms) {
    // A timeout of 0 means no deadline, as in libusb.
    const auto deadline = timeout_ms ? Clock::now() + std::chrono::milliseconds(timeout_ms)
                                     : Clock::time_point::max();
    std::unique_lock lock(m_mutex);
    int accepted = 0;
    while (true) {
        // The comma expression stores the count before returning the error, so the host learns how
        // much was accepted.
        if (m_gone())
            return *transferred = accepted, LIBUSB_ERROR_NO_DEVICE;
        if (!m_claimed)
            return *transferred = accepted, LIBUSB_ERROR_IO;
        // Cannot underflow, because m_tx never holds more than fifo_size bytes.
        const std::size_t take = std::min<std::size_t>(fifo_size - m_tx.size(),
                                                       static_cast<std::size_t>(length - accepted));
        m_tx.insert(m_tx.end(), data + accepted, data + accepted + take);
        accepted += static_cast<int>(take);
        pump_locked();
        if (accepted == length)
            return *transferred = accepted, 0;
        // The chip NAKs the rest until its FIFO has room.
        if (m_space.wait_until(lock, deadline) == std::cv_status::timeout) {
            pump_locked();
            // Passing the deadline fails the write only if the FIFO is still full after one more
            // pump. With 10000 bytes in synchronous bit-bang and nobody reading, 4096 become
            // samples that fill the receive side, the next 4096 stay in m_tx, and the write times
            // out with 8192 transferred.
            if (m_tx.size() >= fifo_size)
                return *transferred = accepted, LIBUSB_ERROR_TIMEOUT;
        }
    }
}

int UsbFt2232h::Channel::bulk_in(uint8_t* data, int length, int* transferred, unsigned timeout_ms) {
    *transferred = 0;
    // Even an empty answer needs room for the two status bytes.
    if (length < 2)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Needed because m_mutex is released during the wait below: a second reader could otherwise
    // take bytes from the middle of this one's stream. It is locked before m_mutex.
    std::lock_guard one_at_a_time(m_in_mutex);
    const auto give_up = timeout_ms ? Clock::now() + std::chrono::milliseconds(timeout_ms)
                                    : Clock::time_point::max();
    // The data that makes a packet full for this buffer: 62 bytes for a length of 64, 510 for 512
    // or more. A length of 2 wants none and is answered at once.
    const std::size_t want =
        std::min<std::size_t>(packet_payload, static_cast<std::size_t>(length) - 2);
    std::unique_lock lock(m_mutex);
    // The latency timer runs from the last packet sent and restarts whenever
    // it expires: a packet that is not full leaves at its next expiry.
    const auto latency = std::chrono::milliseconds(std::max<int>(m_settings.latency_ms, 1));
    // With a latency of 16 ms and the last packet 40 ms ago, 40 / 16 gives 2 whole periods, so the
    // next expiry is at 3 * 16 = 48 ms, 8 ms from now. A latency of 0 is raised to 1 ms, which
    // also avoids dividing by zero.
    const auto since = Clock::now() - m_last_packet;
    const auto latency_due = m_last_packet + latency * (since / latency + 1);
    bool waited = false;
    while (true) {
        if (m_gone())
            return LIBUSB_ERROR_NO_DEVICE;
        if (!m_claimed)
            return LIBUSB_ERROR_IO;
        // Pumping first lets replies to bytes just handed over be collected by the drain that
        // follows.
        pump_locked();
        drain_locked();
        const auto now = Clock::now();
        if (m_rx.size() >= want)
            break;
        // Tested before the host's timeout, so when both have passed the host gets a short packet
        // and no error.
        if (now >= latency_due) {
            if (waited)
                ++m_in_counters.latency_waits;
            break;
        }
        // Bytes already in m_rx stay there for the next transfer. With 16 ms of latency and a 10
        // ms timeout, a read without a full packet can end here.
        if (now >= give_up)
            return LIBUSB_ERROR_TIMEOUT;  // the chip NAKed every IN token
        // Wait for the far side: the chip's engine wakes the read when bytes come.
        const auto until = std::min(latency_due, give_up);
        // Rounded up so that the read does not return just short of the deadline and send the loop
        // round again for a fraction of a millisecond.
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        const std::size_t missing = want - m_rx.size();
        waited = true;
        // The read may block until the deadline. Everything checked under the lock can change
        // meanwhile, which is why the loop starts over with the connection and the claim.
        lock.unlock();
        std::vector<uint8_t> bytes(missing);
        DWORD got = 0;
        if (m_chip.set_timeouts(static_cast<DWORD>(std::max<long long>(wait_ms, 1)), 0) == FT_OK)
            m_chip.read(bytes.data(), static_cast<DWORD>(missing), &got);
        lock.lock();
        m_rx.insert(m_rx.end(), bytes.begin(), bytes.begin() + got);
    }
    // Packets of two status bytes and up to 510 data bytes; a short one ends
    // the transfer.
    int out = 0;
    // With a length of 1024 and 600 bytes waiting, the first packet carries 2 + 510 bytes and the
    // second 2 + 90, so 604 are returned. The size limits keep each packet inside the host's
    // buffer.
    while (length - out >= 2) {
        const auto status = status_bytes_locked();
        const std::size_t n =
            std::min({packet_payload, m_rx.size(), static_cast<std::size_t>(length - out - 2)});
        data[out++] = status[0];
        data[out++] = status[1];
        std::copy_n(m_rx.begin(), n, data + out);
        m_rx.erase(m_rx.begin(), m_rx.begin() + static_cast<std::ptrdiff_t>(n));
        out += static_cast<int>(n);
        // Stopping on an empty FIFO avoids adding a packet of bare status after one that was
        // exactly full.
        if (n < packet_payload || m_rx.empty())
            break;
    }
    m_last_packet = Clock::now();
    ++m_in_counters.transfers;
    if (out == 2)
        ++m_in_counters.status_only;
    *transferred = out;
    pump_locked();  // room in the receive FIFO lets the engine go on
    return 0;
}

// Returns the number of bytes put in data, 0 for a request without any, or a libusb error. The
// channel number is still in the low byte of index.
int UsbFt2232h::Channel::request(uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                                 uint16_t length) {
    std::lock_guard lock(m_mutex);
    auto& s = m_settings;
    switch (request) {
        case request_reset:
            if (value == reset_sio || value == purge_transmit)
                m_tx.clear();
            // Received bytes sit in two places, here and in the engine's queue, so both must be
            // emptied.
            if (value == reset_sio || value == purge_receive) {
                m_rx.clear();
                (void)m_chip.purge(FT_PURGE_RX);
            }
            if (value == reset_sio)
                (void)m_chip.reset_device();
            // No branch above matches such a value, so nothing has changed when the request
            // stalls.
            if (value > purge_receive)
                return LIBUSB_ERROR_PIPE;
            m_space.notify_all();
            return 0;
        case request_modem_control:
            // The high byte says which lines to change and the low byte gives their levels: 0x0101
            // raises DTR and leaves RTS alone, 0x0200 lowers RTS.
            if (value & 0x0100) {
                s.dtr = value & 0x01;
                (void)m_chip.set_modem(false, s.dtr);
            }
            if (value & 0x0200) {
                s.rts = value & 0x02;
                (void)m_chip.set_modem(true, s.rts);
            }
            return 0;
        case request_flow_control:
            // The mode is in the high byte, above the channel number. It is recorded but not
            // passed to the chip side.
            s.flow = static_cast<uint8_t>(index >> 8);
            return 0;
        case request_baud_rate:
            s.baud = decode_baud_rate({value, index}, true);
            apply_rate_locked();
            return 0;
        case request_data: {
            // Bits 0..7 hold the data bits, 8..10 the parity and 11..12 the stop bits: 0x0208 is 8
            // data bits, even parity, one stop bit.
            const uint8_t bits = value & 0xFF;
            const uint8_t parity = (value >> 8) & 0x7;
            const uint8_t stop = (value >> 11) & 0x3;
            // Checked before anything is stored, so a refused request leaves the line settings as
            // they were.
            if ((bits != 7 && bits != 8) || parity > 4 || stop > 2)
                return LIBUSB_ERROR_PIPE;
            s.data_bits = bits;
            s.parity = parity;
            s.stop_bits = stop;
            // The wire model knows one and two stop bits; one and a half
            // counts as two there.
            (void)m_chip.set_data_characteristics(bits, stop == 0 ? FT_STOP_BITS_1 : FT_STOP_BITS_2,
                                                  parity);
            return 0;
        }
        case request_modem_status: {
            const auto status = status_bytes_locked();
            const std::size_t n = std::min<std::size_t>(length, 2);
            std::copy_n(status.begin(), n, data);
            return static_cast<int>(n);
        }
        // Accepted without any effect, so that a host's setup sequence does not fail on them.
        case request_event_char:
        case request_error_char:
            return 0;
        case request_set_latency:
            s.latency_ms = static_cast<uint8_t>(value & 0xFF);
            // Zero is kept for reading back but not passed to the chip side; bulk_in() treats it
            // as 1 ms.
            if (s.latency_ms > 0)
                (void)m_chip.set_latency(s.latency_ms);
            return 0;
        case request_get_latency:
            if (length < 1)
                return LIBUSB_ERROR_PIPE;
            data[0] = s.latency_ms;
            return 1;
        case request_bit_mode: {
            const uint8_t direction = value & 0xFF;
            const uint8_t mode = static_cast<uint8_t>(value >> 8);
            // The chip side decides first, so a refused mode leaves the settings and the receive
            // FIFO untouched.
            if (m_chip.set_bit_mode(direction, mode) != FT_OK)
                return LIBUSB_ERROR_PIPE;
            s.bit_mode = mode;
            s.direction = direction;
            // Bytes received in the old mode mean nothing in the new one. The rate follows because
            // bit-bang uses a different clock from the same baud register.
            m_rx.clear();
            apply_rate_locked();
            return 0;
        }
        // With direction 0x0F and 0x05 last driven, the pins read 0x05 | 0xF0 = 0xF5.
        case request_read_pins:
            if (length < 1)
                return LIBUSB_ERROR_PIPE;
            // Outputs as last driven; inputs read high (pulled up).
            data[0] = static_cast<uint8_t>((m_last_output & s.direction) | ~s.direction);
            return 1;
        default:
            return LIBUSB_ERROR_PIPE;
    }
}

// ------------------------------------------------------------------ device

UsbFt2232h::UsbFt2232h(std::shared_ptr<d2xx_virtual::VirtualChip> chip, Ft2232hOptions options)
    : m_chip(std::move(chip)), m_options(std::move(options)) {
    // Uses the description of the first interface without its channel suffix, since the product
    // string names the whole device.
    if (m_options.product.empty()) {
        std::string description = m_chip->interface(0).layout().description;
        if (description.size() >= 2 && description.compare(description.size() - 2, 2, " A") == 0)
            description.resize(description.size() - 2);
        m_options.product = description;
    }
    // The cast throws std::bad_cast if the chip's interfaces are not InterfaceImpl. The callback
    // captures this, which is sound because the mutex and atomic members make the object
    // impossible to copy or move.
    for (std::size_t i = 0; i < m_channels.size(); ++i)
        m_channels[i] = std::make_unique<Channel>(
            dynamic_cast<InterfaceImpl&>(m_chip->interface(i)), [this] { return !connected(); });
}

// Defined here, where Channel is a complete type, as the unique_ptr members require.
UsbFt2232h::~UsbFt2232h() = default;

void UsbFt2232h::set_faults(const UsbFaults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
}

UsbFaults UsbFt2232h::faults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

// A channel other than 0 or 1 makes at() throw std::out_of_range.
ChannelSettings UsbFt2232h::settings(unsigned channel) const {
    return m_channels.at(channel)->settings();
}

InCounters UsbFt2232h::in_counters(unsigned channel) const {
    return m_channels.at(channel)->in_counters();
}

// The flag is set before the wake, so a woken writer finds the device gone. Nothing here clears it
// again.
void UsbFt2232h::disconnect() {
    m_disconnected = true;
    for (auto& channel : m_channels)
        channel->wake();
}

bool UsbFt2232h::connected() const {
    return !m_disconnected && m_chip->plugged();
}

int UsbFt2232h::speed() const {
    return LIBUSB_SPEED_HIGH;
}

std::vector<uint8_t> UsbFt2232h::device_descriptor() const {
    if (!connected())
        return {};
    std::vector<uint8_t> d{LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE};
    append_word(d, 0x0200);                 // USB 2.0
    d.insert(d.end(), {0x00, 0x00, 0x00});  // class per interface
    d.push_back(64);                        // control endpoint packet size
    append_word(d, 0x0403);
    append_word(d, 0x6010);
    append_word(d, 0x0700);  // FT2232H
    // Strings 1, 2 and 3 are the manufacturer, product and serial number that string_descriptor()
    // serves; the last byte is the number of configurations.
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

std::vector<uint8_t> UsbFt2232h::config_descriptor() const {
    std::vector<uint8_t> d{LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG};
    append_word(d, 0);                       // total length, set below
    d.insert(d.end(), {2, 1, 0, 0x80, 50});  // two interfaces, bus powered, 100 mA
    for (uint8_t i = 0; i < 2; ++i) {
        d.insert(d.end(),
                 {LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, i, 0, 2, 0xFF, 0xFF, 0xFF, 2});
        // Interface 0 gets 0x81 and 0x02, interface 1 gets 0x83 and 0x04; bulk() relies on this
        // numbering.
        for (uint8_t endpoint :
             {static_cast<uint8_t>(0x81 + 2 * i), static_cast<uint8_t>(0x02 + 2 * i)}) {
            d.insert(d.end(), {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, endpoint,
                               LIBUSB_TRANSFER_TYPE_BULK});
            append_word(d, packet_size);
            d.push_back(0);
        }
    }
    // The full set is 9 + 2 * (9 + 2 * 7) = 55 bytes. The length is written before the fault cuts
    // the set, so a garbled one still announces 55 but holds 37.
    d[2] = static_cast<uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    if (faults().garbled_config && d.size() > 18)
        d.resize(d.size() - 18);  // the set ends inside interface B's descriptor
    return d;
}

std::vector<uint8_t> UsbFt2232h::string_descriptor(uint8_t index, uint16_t language) const {
    std::vector<uint8_t> d;
    // Index 0 is the list of languages, which a host reads first. It returns before the string
    // fault applies.
    if (index == 0) {
        d = {4, LIBUSB_DT_STRING};
        append_word(d, 0x0409);  // English (United States)
        return d;
    }
    if (language != 0x0409)
        return {};
    switch (index) {
        case 1:
            d = string_of(m_options.manufacturer);
            break;
        case 2:
            d = string_of(m_options.product);
            break;
        case 3:
            d = string_of(m_options.serial);
            break;
        default:
            return {};
    }
    if (faults().garbled_strings)
        d[1] = LIBUSB_DT_DEVICE;
    return d;
}

int UsbFt2232h::claim(int interface_number) {
    if (!connected())
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number < 0 || interface_number >= 2)
        return LIBUSB_ERROR_NOT_FOUND;
    return m_channels[interface_number]->claim();
}

void UsbFt2232h::release(int interface_number) {
    if (interface_number >= 0 && interface_number < 2)
        m_channels[interface_number]->release();
}

// Both channels are reset, and claims survive it.
void UsbFt2232h::reset() {
    for (auto& channel : m_channels)
        channel->reset();
}

// Returns the bytes transferred or a libusb error. The timeout is unused because no request here
// waits for anything.
int UsbFt2232h::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned) {
    if (!connected())
        return LIBUSB_ERROR_NO_DEVICE;
    const uint8_t type = request_type & 0x60;
    if (type == LIBUSB_REQUEST_TYPE_STANDARD && request == LIBUSB_REQUEST_GET_DESCRIPTOR &&
        (request_type & LIBUSB_ENDPOINT_IN)) {
        const uint8_t kind = value >> 8;
        // The value's high byte is the descriptor type and its low byte the string number; for
        // strings the index is the language.
        const auto blob = kind == LIBUSB_DT_DEVICE   ? device_descriptor()
                          : kind == LIBUSB_DT_CONFIG ? config_descriptor()
                          : kind == LIBUSB_DT_STRING
                              ? string_descriptor(static_cast<uint8_t>(value & 0xFF), index)
                              : std::vector<uint8_t>{};
        if (blob.empty())
            return LIBUSB_ERROR_PIPE;
        // Hosts often ask for only the first 9 bytes of the configuration to learn its total
        // length, so a short request gets the beginning.
        const std::size_t n = std::min<std::size_t>(blob.size(), length);
        std::copy_n(blob.begin(), n, data);
        return static_cast<int>(n);
    }
    if (type != LIBUSB_REQUEST_TYPE_VENDOR)
        return LIBUSB_ERROR_PIPE;
    // Handled before the selector check because the index of this request is not taken as a
    // channel.
    if (request == request_read_eeprom) {
        if (length < 2)
            return LIBUSB_ERROR_PIPE;
        data[0] = data[1] = 0xFF;  // a blank EEPROM
        return 2;
    }
    // The low byte of the index names the channel: 1 = A, 2 = B (0 = A).
    const unsigned selector = index & 0xFF;
    if (selector > 2)
        return LIBUSB_ERROR_PIPE;
    return m_channels[selector == 0 ? 0 : selector - 1]->request(request, value, index, data,
                                                                 length);
}

int UsbFt2232h::bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                     unsigned timeout_ms) {
    *transferred = 0;
    if (!connected())
        return LIBUSB_ERROR_NO_DEVICE;
    // 0x81 / 0x02: channel A; 0x83 / 0x04: channel B.
    const bool in = endpoint & LIBUSB_ENDPOINT_IN;
    const unsigned number = endpoint & 0x0F;
    // Endpoint 0x83 gives (3 - 1) / 2 = 1 and 0x04 gives 4 / 2 - 1 = 1, both channel B. Number 0
    // wraps to a huge value, so valid must be tested before channel is used as an index.
    const unsigned channel = in ? (number - 1) / 2 : number / 2 - 1;
    const bool valid = in ? (number == 1 || number == 3) : (number == 2 || number == 4);
    // The channel checks its claim again under its own lock, as a release may come in between.
    if (!valid || !m_channels[channel]->claimed())
        return LIBUSB_ERROR_PIPE;
    return in ? m_channels[channel]->bulk_in(data, length, transferred, timeout_ms)
              : m_channels[channel]->bulk_out(data, length, transferred, timeout_ms);
}

}  // namespace korvan::usb_lab
