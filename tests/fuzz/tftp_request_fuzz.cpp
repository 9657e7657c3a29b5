// Any request: it is refused with a TFTP error, or it names the one image
// offered and negotiates options within the protocol's limits.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tftp/served_image.h"
#include "tftp/tftp_packet.h"

namespace {

namespace fs = std::filesystem;

// A served folder with one file, a link inside and a link out, beside a
// secret the server must never hand out. Made once per process.
struct Playground {
    fs::path base;
    fs::path served;
    Playground() {
        base = fs::temp_directory_path() / ("korvan-fuzz-tftp-" + std::to_string(::getpid()));
        served = base / "served";
        fs::create_directories(served / "sub");
        std::ofstream(served / "fw.bin") << "image";
        std::ofstream(base / "secret") << "secret";
        std::error_code ec;
        fs::create_symlink(base / "secret", served / "link-out", ec);
        fs::create_symlink(served / "fw.bin", served / "link-in", ec);
    }
    ~Playground() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

}  // namespace

int fuzz_tftp_request(const uint8_t* data, size_t size) {
    static Playground playground;
    static tftp::ServedImage image(playground.served / "fw.bin");
    static const fs::path real = fs::canonical(playground.served / "fw.bin");
    tftp::Request request;
    try {
        request = tftp::parse_request(std::span<const uint8_t>(data, size));
    } catch (const tftp::RequestError&) {
        return 0;
    }
    const auto negotiated = tftp::negotiate(request, size, tftp::kMaxBlockSize, 5);
    if (negotiated.block_size < tftp::kMinBlockSize || negotiated.block_size > tftp::kMaxBlockSize)
        std::abort();
    if (negotiated.timeout_seconds < 0 || negotiated.timeout_seconds > 5)
        std::abort();
    (void)tftp::make_oack(negotiated.accepted);
    (void)tftp::printable(request.filename);
    // Only the image's own name or path reaches it, and what is sent is the image.
    if (image.named_by(request.filename)) {
        const fs::path wanted(request.filename);
        static const fs::path given = fs::absolute(playground.served / "fw.bin").lexically_normal();
        if (wanted != "fw.bin" && wanted.lexically_normal() != real &&
            wanted.lexically_normal() != given)
            std::abort();
        if (image.file() != real)
            std::abort();
    }
    return 0;
}

#ifdef KORVAN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_tftp_request(data, size);
}
#endif
