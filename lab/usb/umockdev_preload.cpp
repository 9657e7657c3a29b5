/*
 * Makes sure the process runs with umockdev's preload library, restarting the program through exec
 * when it does not. The environment carries the request across the restart, so a second failure is
 * recognised and ends the program instead of looping.
 */
#include "lab/usb/umockdev_preload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace korvan::usb_lab {
namespace {

constexpr const char* preload_library = "libumockdev-preload.so.0";

void prepend(const char* variable, const std::string& value, char separator) {
    // An empty variable counts as unset, so no stray separator is left: "a.so" before "b.so" gives
    // "a.so:b.so", before "" just "a.so".
    const char* old = std::getenv(variable);
    const std::string joined = old && *old ? value + separator + old : value;
    ::setenv(variable, joined.c_str(), 1);
}

}  // namespace

bool umockdev_preload_loaded() {
    // RTLD_NOLOAD loads nothing: it yields a handle only if the library is already there. That
    // handle counts as a reference, which dlclose gives back.
    void* library = ::dlopen(preload_library, RTLD_LAZY | RTLD_NOLOAD);
    if (library)
        ::dlclose(library);
    return library != nullptr;
}

void run_under_umockdev_preload(char** argv) {
    if (umockdev_preload_loaded())
        return;
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) {
        // Asked for before and still not there: starting again cannot help.
        std::cerr << argv[0] << ": umockdev's preload library (" << preload_library
                  << ") did not load; install the Debian package umockdev" << std::endl;
        std::exit(2);
    }
    prepend("LD_PRELOAD", preload_library, ':');
#if defined(__SANITIZE_ADDRESS__)
    // The preload library comes before AddressSanitizer's runtime.
    prepend("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
#endif
    ::execv("/proc/self/exe", argv);
    // Reached only when execv failed, since a successful one does not return.
    std::cerr << argv[0]
              << ": cannot start again under umockdev's preload library: " << std::strerror(errno)
              << std::endl;
    std::exit(2);
}

}  // namespace korvan::usb_lab
