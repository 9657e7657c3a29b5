/*
 * Talks to a device over one FTDI interface in text commands: it lists interfaces, probes whether
 * one can be opened, and reads the identification a device prints. The location key from the
 * listing is what the probe and the constructor use to open the same interface again. The
 * constructor opens and configures the line; read_id() then flushes it, wakes the device and sends
 * its command, with read_response() collecting both answers. Both reads share m_timeout, which
 * read_id() lowers for the wake-up alone.
 */
#include "discovery/korvan_ftdi_device.h"

#include <chrono>
#include <cstring>

#include "catalog/json_limits.h"

namespace {

constexpr int uart_baud = 115200;
constexpr int read_slice_ms = 10;
constexpr int wake_up_timeout_ms = 100;
// A longer answer is cut here: read_response() stops when these 256 bytes are full, prompt or not.
constexpr std::size_t answer_size = 256;
constexpr std::size_t location_size = 64;

// Frees the context on each way out of the static functions, exceptions included; an object of the
// class owns its context through m_ftdi instead.
struct ContextGuard {
    ftdi_context* ftdi;
    ~ContextGuard() { ftdi_free(ftdi); }
};

}  // namespace

std::vector<KorvanFtdiDevice::ListedInterface> KorvanFtdiDevice::find_interfaces(
    int vendor, int product, int interface_selector) {
    // Declared outside the try block so that an exception midway still returns the interfaces
    // already added.
    std::vector<ListedInterface> found;
    try {
        ContextGuard context{ftdi_new()};
        if (!context.ftdi)
            return found;
        (void)ftdi_init(context.ftdi);
        ftdi_set_interface(context.ftdi, interface_selector);
        ftdi_device_list* list = nullptr;
        const int count = ftdi_usb_find_all(context.ftdi, &list, vendor, product);
        if (count > 0) {
            for (ftdi_device_list* entry = list; entry; entry = entry->next) {
                char key[location_size] = {};
                if (ftdi_usb_get_location(entry->dev, key, sizeof key) <= 0)
                    continue;
                char serial[sizeof entry->dev->SerialNumber + 1] = {};
                if (ftdi_usb_get_serial(entry->dev, serial, sizeof serial) < 0)
                    serial[0] = '\0';
                found.push_back({key, serial});
            }
        }
        ftdi_list_free(&list);
    } catch (...) {
        // Listing must not fail discovery; what was found so far stands.
    }
    return found;
}

std::vector<std::string> KorvanFtdiDevice::find_locations(int vendor, int product,
                                                          int interface_selector) {
    std::vector<std::string> keys;
    for (ListedInterface& listed : find_interfaces(vendor, product, interface_selector))
        keys.push_back(std::move(listed.location));
    return keys;
}

korvan::ftdi::AccessFault KorvanFtdiDevice::access(int vendor, int product, int interface_selector,
                                                   const std::string& location) {
    ContextGuard context{ftdi_new()};
    if (!context.ftdi)
        return korvan::ftdi::AccessFault::none;
    (void)ftdi_init(context.ftdi);
    ftdi_set_interface(context.ftdi, interface_selector);
    if (ftdi_usb_open_location(context.ftdi, vendor, product, location.c_str()) != 0)
        return korvan::ftdi::open_fault(location);
    ftdi_usb_close(context.ftdi);
    return korvan::ftdi::AccessFault::none;
}

nlohmann::json KorvanFtdiDevice::unknown_id() {
    return nlohmann::json{{"model", ""}};
}

KorvanFtdiDevice::KorvanFtdiDevice(int vendor, int product, int interface_selector,
                                   const std::string& location)
    : m_ftdi(ftdi_new()), m_timeout(3000), m_prompt("[A-Z]{3}>$", std::regex::ECMAScript) {
    if (!m_ftdi)
        throw CommunicationError("Failed to allocate FTDI context");
    ftdi_init(m_ftdi.get());
    ftdi_set_interface(m_ftdi.get(), interface_selector);
    if (ftdi_usb_open_location(m_ftdi.get(), vendor, product, location.c_str()) != 0) {
        // Busy or not the user's: the device is there, and the user must act.
        const auto fault = korvan::ftdi::open_fault(location);
        if (fault == korvan::ftdi::AccessFault::busy ||
            fault == korvan::ftdi::AccessFault::no_permission)
            throw korvan::ftdi::AccessError(fault,
                                            korvan::ftdi::interface_letter(interface_selector));
        throw NotFoundError("Can't find FTDI USB device for key " + location);
    }

    const char* failure = nullptr;
    if (ftdi_usb_reset(m_ftdi.get()) != 0)
        failure = "Failed to reset FTDI USB device";
    else if (ftdi_tcioflush(m_ftdi.get()) != 0)
        failure = "Failed to purge buffers on FTDI USB device";
    else if (ftdi_set_baudrate(m_ftdi.get(), uart_baud) != 0)
        failure = "Failed to set baudrate";
    else if (ftdi_set_line_property(m_ftdi.get(), BITS_8, STOP_BIT_1, NONE) != 0)
        failure = "Failed to set line properties";
    // The destructor does not run when a constructor throws, so the interface opened above has to
    // be closed here.
    if (failure) {
        ftdi_usb_close(m_ftdi.get());  // the context goes with m_ftdi
        throw CommunicationError(failure);
    }
}

KorvanFtdiDevice::~KorvanFtdiDevice() {
    // The body runs before the members are destroyed, so the interface is closed while m_ftdi
    // still holds its context.
    ftdi_usb_close(m_ftdi.get());
}

// Polls in slices of 10 ms and searches the whole text again after each one, so a prompt split
// between two slices is still found. A slice without data adds nothing, and the loop goes on until
// the deadline.
std::size_t KorvanFtdiDevice::read_response(uint8_t* buffer, std::size_t size) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t received = 0;
    std::size_t room = size;
    while (true) {
        // Each slice asks for at most what fits: reads stay bounded in bytes and time.
        const int ask = static_cast<int>(std::min<std::size_t>(room, 1 << 20));
        const int count =
            ftdi_read_data_with_timeout(m_ftdi.get(), buffer + received, ask, read_slice_ms);
        if (count < 0)
            throw CommunicationError("read_response(): error");
        received += static_cast<std::size_t>(count);
        room -= static_cast<std::size_t>(count);

        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // Checked before the prompt: with m_timeout at 100, a slice that ends at 101 ms throws
        // even if it brought the prompt.
        if (elapsed > m_timeout)
            throw TimeoutError("read_response(): timeout");
        if (room == 0)
            break;
        const char* text = reinterpret_cast<const char*>(buffer);
        // The text ends at the first zero byte, and the prompt must be its very end: "}ABC>"
        // matches, "}ABC> " with a blank after it does not.
        if (std::regex_search(std::string(text, strnlen(text, received)), m_prompt))
            break;
    }
    return received;
}

nlohmann::json KorvanFtdiDevice::read_id() {
    uint8_t buffer[answer_size];
    (void)ftdi_tcioflush(m_ftdi.get());

    // Wake-up: a line end that a device on the line answers with its prompt.
    {
        const int32_t saved = m_timeout;
        // Puts the caller's deadline back when the block ends, also when the timeout below leaves
        // the function; the command's read then has its full time.
        struct Restore {
            int32_t& timeout;
            int32_t value;
            ~Restore() { timeout = value; }
        } restore{m_timeout, saved};
        m_timeout = wake_up_timeout_ms;
        static const unsigned char wake[] = {'\n', '\r'};
        ftdi_write_data(m_ftdi.get(), wake, sizeof wake);
        std::memset(buffer, 0, sizeof buffer);
        try {
            read_response(buffer, sizeof buffer);
        } catch (const TimeoutError&) {
            // Caught first because TimeoutError is also an Error. A silent line ends read_id()
            // after about 100 ms, without the command being sent.
            throw;
        } catch (const Error&) {
            // Only silence counts here; the command below decides the rest.
        }
    }

    std::memset(buffer, 0, sizeof buffer);
    static const unsigned char command[] = {'i', 'd', '\n', '\r'};
    ftdi_write_data(m_ftdi.get(), command, sizeof command);
    const std::size_t received = read_response(buffer, sizeof buffer);

    // The answer ends at the object's closing brace; what follows is the prompt.
    std::string text(reinterpret_cast<const char*>(buffer), received);
    // The last brace is taken, so nested objects stay whole: {"a":{"b":1}}ABC> loses only ABC>.
    // Without a brace the whole text goes to the parser.
    if (const auto brace = text.rfind('}'); brace != std::string::npos)
        text.resize(brace + 1);
    return json_utils::parse_limited(text, false);
}
