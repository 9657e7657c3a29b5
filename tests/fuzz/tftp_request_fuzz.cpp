// Any request: it is refused with a TFTP error, or it names a file inside the
// served folder and negotiates options within the protocol's limits.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tftp/served_folder.h"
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

bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

int fuzz_tftp_request(const uint8_t* data, size_t size) {
    static Playground playground;
    static tftp::ServedFolder folder(playground.served);
    tftp::Request request;
    try {
        request = tftp::parse_request(std::span<const uint8_t>(data, size));
    } catch (const tftp::RequestError&) {
        return 0;
    }
    const auto negotiated = tftp::negotiate(request, size);
    if (negotiated.block_size < tftp::kMinBlockSize || negotiated.block_size > tftp::kMaxBlockSize)
        std::abort();
    if (negotiated.timeout_seconds < 0 || negotiated.timeout_seconds > 255)
        std::abort();
    (void)tftp::make_oack(negotiated.accepted);
    (void)tftp::printable(request.filename);
    try {
        const fs::path path = folder.resolve(request.filename);
        if (!inside(path, folder.root()) || !fs::is_regular_file(path))
            std::abort();
    } catch (const tftp::RequestError&) {
    }
    return 0;
}

#ifdef KORVAN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_tftp_request(data, size);
}
#endif
