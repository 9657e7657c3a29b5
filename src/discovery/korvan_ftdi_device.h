#pragma once
// One FTDI interface used as the 115200-baud command UART of a Korvan device,
// through which the device's identification record is read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ftdi/access_fault.h"
#include "ftdi/ftdi.h"

class KorvanFtdiDevice {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class TimeoutError : public Error {
    public:
        using Error::Error;
    };
    class NotFoundError : public Error {
    public:
        using Error::Error;
    };
    class CommunicationError : public Error {
    public:
        using Error::Error;
    };

    // One listed interface: its location key and the serial number D2XX
    // lists for it ("" when the chip has none).
    struct ListedInterface {
        std::string location;
        std::string serial;
    };
    // Every interface of vendor/product that the selector admits, in
    // enumeration order. Never throws.
    static std::vector<ListedInterface> find_interfaces(int vendor, int product,
                                                        int interface_selector);
    // Their location keys.
    static std::vector<std::string> find_locations(int vendor, int product, int interface_selector);
    // The record of a device that did not identify itself: {"model": ""}.
    static nlohmann::json unknown_id();

    // Whether the interface named by `location` can be opened now: it is
    // opened and closed again; none when it opens, else why not (none also
    // when it fails for a reason other than access). Never throws.
    static korvan::ftdi::AccessFault access(int vendor, int product, int interface_selector,
                                            const std::string& location);

    // Opens the interface named by `location` and sets it to 115200 8N1.
    // Throws korvan::ftdi::AccessError when the interface is busy or not the
    // user's, NotFoundError when it is not there.
    KorvanFtdiDevice(int vendor, int product, int interface_selector, const std::string& location);
    ~KorvanFtdiDevice();
    KorvanFtdiDevice(const KorvanFtdiDevice&) = delete;
    KorvanFtdiDevice& operator=(const KorvanFtdiDevice&) = delete;

    // Reads into the zero-filled buffer until the prompt ends the text, the
    // buffer is full or m_timeout passes; returns the number of bytes read.
    std::size_t read_response(uint8_t* buffer, std::size_t size);
    // Sends "id" and returns the device's whole answer parsed as JSON.
    nlohmann::json read_id();

private:
    struct ContextDeleter {
        void operator()(ftdi_context* ftdi) const { ftdi_free(ftdi); }
    };
    std::unique_ptr<ftdi_context, ContextDeleter> m_ftdi;

public:
    // Deadline of one read_response call in milliseconds; callers set it
    // directly after construction.
    int32_t m_timeout = 3000;

private:
    std::regex m_prompt;
};
