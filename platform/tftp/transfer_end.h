#pragma once
// How one read transfer ended: which client, which file, how much of it the
// client acknowledged. The owner of a server learns it for every transfer
// (Settings::transfer_ended), as proof of what a client really fetched.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <filesystem>

namespace tftp {

struct TransferEnd {
    boost::asio::ip::udp::endpoint client;
    std::filesystem::path file;  // as served (links resolved)
    uint64_t size = 0;           // of the file
    uint64_t acknowledged = 0;   // bytes of it the client acknowledged
    bool complete = false;       // the final block was acknowledged
};

}  // namespace tftp
