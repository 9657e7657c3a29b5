/*
 * Finds out what the surroundings of a test offer. The two reason functions return an empty string
 * when all is well and otherwise the text with which a test is skipped. The folder functions
 * prefer an environment variable and fall back to a path fixed at build time. The port functions
 * share one helper that lets the kernel choose.
 */
#include "support/hermetic.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace korvan::test {

// The variable alone is not enough: each interface is checked too, and a single one that is not
// loopback counts as not private.
std::string netns_unavailable_reason() {
    const char* flag = std::getenv("KORVAN_HERMETIC");
    if (!flag || std::string(flag) != "1")
        return "needs the hermetic test runner's private network namespace "
               "(run the suite through scripts/hermetic-run)";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "cannot list network interfaces";
    // An interface is listed once for each of its addresses; the set keeps each name once and in a
    // fixed order.
    std::set<std::string> foreign;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_name && !(it->ifa_flags & IFF_LOOPBACK))
            foreign.insert(it->ifa_name);
    }
    freeifaddrs(list);
    if (!foreign.empty())
        return "network namespace is not private: interface " + *foreign.begin() + " present";
    return {};
}

std::string display_unavailable_reason() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "needs an X display (the hermetic runner starts Xvfb)";
    std::string d = display;
    auto colon = d.rfind(':');
    if (colon == std::string::npos)
        return "DISPLAY is malformed: " + d;
    std::string number = d.substr(colon + 1);
    // Drops the screen number: ":99.0" gives display 99. Only a display without a host part is
    // then tried; one with a host is accepted without connecting.
    number = number.substr(0, number.find('.'));
    if (colon == 0) {
        // Xvfb listens on an abstract socket (private to the network
        // namespace) and on a socket file; either will do.
        std::string path = "/tmp/.X11-unix/X" + number;
        auto reachable = [](const std::string& name, bool abstract) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // An abstract name starts with a NUL byte, so the text begins at index 1. The length
            // must cover just the bytes used, since every byte counted is part of such a name.
            size_t offset = abstract ? 1 : 0;
            name.copy(addr.sun_path + offset, sizeof addr.sun_path - 1 - offset);
            socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                   std::min(name.size(), sizeof addr.sun_path - 1 - offset));
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
            close(fd);
            return ok;
        };
        if (!reachable(path, true) && !reachable(path, false))
            return "X display " + d + " is not reachable";
    }
    return {};
}

std::filesystem::path source_dir() {
    if (const char* s = std::getenv("KORVAN_SOURCE_DIR"))
        return s;
    return KORVAN_SOURCE_ROOT;
}

std::filesystem::path binary_dir() {
    if (const char* s = std::getenv("KORVAN_BINARY_DIR"))
        return s;
    return KORVAN_BUILD_ROOT;
}

std::filesystem::path artifact_dir(const std::string& sub) {
    std::filesystem::path base;
    if (const char* s = std::getenv("KORVAN_TEST_ARTIFACTS"))
        base = s;
    else
        base = KORVAN_ARTIFACT_ROOT;
    if (!sub.empty())
        base /= sub;
    std::filesystem::create_directories(base);
    return base;
}

// Binding to port 0 makes the kernel pick a port, and getsockname reads it back. The port is
// released before returning, so another process may take it before the caller does.
static int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

}  // namespace korvan::test
