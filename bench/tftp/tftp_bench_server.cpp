// Serves one image over TFTP on 127.0.0.1, to 127.0.0.1, for the throughput
// benchmark: prints "PORT <n>" once bound and runs until stopped.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>

#include "tftp/tftp_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tftp_bench_server IMAGE\n";
        return 2;
    }
    try {
        boost::asio::io_context io;
        tftp::server server(io, 0, boost::asio::ip::address_v4::loopback());
        server.allow(argv[1], boost::asio::ip::address_v4::loopback());
        server.start();
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
        std::cout << "PORT " << server.local_endpoint().port() << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "tftp_bench_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
