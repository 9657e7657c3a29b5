#include "transfer/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "transfer/curl_client.h"
#include "transfer/file_blocks.h"
#include "transfer/md5.h"
#include "transfer/sha256.h"
#include "transfer/url.h"

namespace {

using json = nlohmann::json;

// A catalog value as text, the way catalog values are read everywhere: null
// is empty, texts are themselves, booleans "true"/"false", anything else its
// compact JSON.
std::string text_of(const json& value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    return value.dump();
}

// Whether the connection an entry needs is established: the status of the
// first connection whose "id" equals the entry's "connection" must be "ok".
bool connection_usable(const json& entry, const json& device) {
    if (!entry.is_object() || !entry.contains("connection") || !device.is_object() ||
        !device.contains("connections"))
        return true;
    const json& id = entry["connection"];
    for (const auto& connection : device["connections"]) {
        if (connection.is_object() && connection.contains("id") && connection["id"] == id)
            return connection.contains("status") && connection["status"] == "ok";
    }
    return false;  // no such connection: its status is unknown
}

// The digests of bytes as they went by.
struct Computed {
    std::string md5;
    std::string sha256;
};

// The digests a catalog entry names, each checked when present. An entry
// that names neither is held to an empty MD5, which no file has.
struct Digests {
    bool has_md5;
    bool has_sha256;
    std::string md5;
    std::string sha256;

    explicit Digests(const json& entry)
        : has_md5(entry.contains("md5") || !entry.contains("sha256")),
          has_sha256(entry.contains("sha256")) {
        if (has_md5)
            md5 = text_of(entry.contains("md5") ? entry["md5"] : json());
        if (has_sha256)
            sha256 = text_of(entry["sha256"]);
    }

    // The name of the first digest of `computed` that differs from the
    // catalog ("md5" or "sha256"), or empty when every named digest matches.
    // `words` receives the digests as "name value" words for the log.
    std::string mismatch(const Computed& computed, std::string& words) const {
        words.clear();
        std::string failed;
        if (has_sha256) {
            words = "sha256 " + computed.sha256;
            if (computed.sha256 != sha256)
                failed = "sha256";
        }
        if (has_md5) {
            words += (words.empty() ? "" : " and ") + std::string("md5 ") + computed.md5;
            if (failed.empty() && computed.md5 != md5)
                failed = "md5";
        }
        return failed;
    }

    std::string expected() const {
        std::string text = has_sha256 ? "sha256 " + sha256 : "";
        if (has_md5)
            text += (text.empty() ? "" : " and ") + std::string("md5 ") + md5;
        return text;
    }
};

// Copies `source` into the new file `staged` (it must not exist; made
// read-only once written) and returns the digests of exactly the bytes
// copied: the staged file is the one checked, read once.
// More than `max_bytes` ends it: a file that grows without end (a device
// file, a pipe) cannot fill the disk.
Computed stage_copy(const std::filesystem::path& source, const std::filesystem::path& staged,
                    std::uint64_t max_bytes) {
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot write file " + staged.string() + ": " +
                                 std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};
    MD5 md5;
    Sha256 sha256;
    std::uint64_t total = 0;
    read_file_blocks(source, [&](const unsigned char* data, std::size_t size) {
        total += size;
        if (total > max_bytes)
            throw std::runtime_error(source.string() + " is larger than " +
                                     std::to_string(max_bytes) + " bytes");
        md5.update(data, size);
        sha256.update(data, size);
        for (std::size_t done = 0; done < size;) {
            const ssize_t put = ::write(fd, data + done, size - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                throw std::runtime_error("Cannot write file " + staged.string() + ": " +
                                         std::strerror(put < 0 ? errno : ENOSPC));
            done += static_cast<std::size_t>(put);
        }
    });
    if (::fchmod(fd, 0400) != 0 || ::close(fd) != 0) {
        closer.fd = -1;
        throw std::runtime_error("Cannot write file " + staged.string() + ": " +
                                 std::strerror(errno));
    }
    closer.fd = -1;
    return {md5.final(), sha256.final()};
}

// The name a staged copy gets: the file name of the URL, so that a flasher
// that tells formats by their extension sees the same one, after the
// staging folder's own random part and the entry's row, so that no two
// copies in any staging folder share a name (a TFTP server serving several
// runs' folders at once finds each by its name alone).
std::string staged_name(const std::filesystem::path& staging, const std::string& url,
                        std::size_t row) {
    std::string name = filename_from_url(url);
    if (name.empty() || name == "." || name == "..")
        name = "file";
    const std::string folder = staging.filename().string();
    const auto dash = folder.rfind('-');
    const std::string unique = dash == std::string::npos ? folder : folder.substr(dash + 1);
    return (unique.empty() ? "" : unique + "-") + std::to_string(row) + "-" + name;
}

// The most a download of `entry` may bring: its "size" when the catalog
// gives one, else the general limit.
std::uint64_t size_limit_of(const json& entry) {
    if (entry.is_object() && entry.contains("size")) {
        const json& size = entry["size"];
        if (size.is_number_unsigned())
            return std::max<std::uint64_t>(1, size.get<std::uint64_t>());
        if (size.is_number_integer() && size.get<std::int64_t>() > 0)
            return static_cast<std::uint64_t>(size.get<std::int64_t>());
        if (size.is_string()) {
            try {
                const unsigned long long value = std::stoull(size.get<std::string>());
                if (value > 0)
                    return value;
            } catch (const std::exception&) {
            }
        }
        throw std::runtime_error("In repository, the size of " + text_of(entry["file"]) +
                                 " is not a number of bytes: " + text_of(size));
    }
    return kMaxFirmwareBytes;
}

// Fetches `url` into a part file beside `path`, stages a copy of what came
// and moves the part file into place only once its digests match, so that a
// refused answer never lies in the cache where it could later pass for the
// file. Returns the failing digest's name.
std::string fetch_verified(CurlClient& client, const std::string& url,
                           const std::filesystem::path& path, const std::filesystem::path& staged,
                           const Digests& digests, std::uint64_t max_bytes, std::string& words,
                           Computed& computed) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::path part = path;
    part += ".part";
    struct PartRemover {
        const std::filesystem::path& part;
        ~PartRemover() {
            std::error_code ec;
            std::filesystem::remove(part, ec);
        }
    } remover{part};
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("Cannot write file " + part.string());
        client.get_contents(url, out, max_bytes);
        errno = 0;
        out.close();
        if (!out)
            throw std::runtime_error("Cannot write file " + part.string() + ": " +
                                     std::strerror(errno ? errno : EIO));
    }
    computed = stage_copy(part, staged, max_bytes);
    const std::string failed = digests.mismatch(computed, words);
    if (failed.empty())
        std::filesystem::rename(part, path);
    return failed;
}

// Holds the cache folder of the file at `path` for one user of the cache at a
// time (flock on the folder itself, so that nothing is left in the cache), so
// that devices updated side by side, in this process or another, fetch each
// file once: the first fetches and verifies it, the others wait and then find
// it in place. Never a part file written by two at once.
class CacheFileLock {
public:
    explicit CacheFileLock(const std::filesystem::path& path) {
        const std::filesystem::path folder = path.parent_path();
        std::filesystem::create_directories(folder);
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("Cannot open folder " + folder.string());
        while (::flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                ::close(m_fd);
                throw std::runtime_error("Cannot lock folder " + folder.string());
            }
    }
    ~CacheFileLock() { ::close(m_fd); }  // closing releases the lock
    CacheFileLock(const CacheFileLock&) = delete;
    CacheFileLock& operator=(const CacheFileLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace

std::string digest_names(const json& entry) {
    const bool sha256 = entry.is_object() && entry.contains("sha256");
    const bool md5 = entry.is_object() && entry.contains("md5");
    if (sha256 && md5)
        return "SHA-256 and MD5";
    return sha256 ? "SHA-256" : "MD5";
}

std::filesystem::path cache_path_for(const std::filesystem::path& cache_root,
                                     const std::string& url) {
    // One folder per whole URL (scheme, host, port, path and query), named
    // by its SHA-256: a file of another host, port or catalog never lands
    // where this one is kept, and nothing in a URL can reach outside.
    Sha256 digest;
    digest.update(url.data(), url.size());
    std::string name = filename_from_url(url);
    if (name.empty() || name == "." || name == "..")
        name = "file";
    return cache_root / digest.final().substr(0, 32) / name;
}

int download_selected_files(json& device, const std::vector<bool>& ticked, CurlClient& client,
                            const std::filesystem::path& cache_root,
                            const std::filesystem::path& staging,
                            const std::function<void(const std::string&)>& log) {
    auto note = [&](const std::string& line) {
        if (log)
            log(line);
    };
    if (!device.is_object() || !device.contains("install") || !device["install"].is_object() ||
        !device["install"].contains("components"))
        return 0;

    int count = 0;
    std::size_t row = 0;
    for (auto& [key, entries] : device["install"]["components"].items()) {
        for (auto& entry : entries) {
            const bool is_ticked = row < ticked.size() && ticked[row];
            const bool usable = connection_usable(entry, device);
            entry["update"] = is_ticked && usable;
            ++row;
            if (!entry["update"].get<bool>()) {
                if (is_ticked)
                    note("skipping " + key + ": its connection is not established");
                continue;
            }

            const std::string url = entry["file"].get<std::string>();
            const Digests digests(entry);
            const std::filesystem::path staged = staging / staged_name(staging, url, row);
            std::error_code ec;
            std::filesystem::remove(staged, ec);  // from an earlier walk of this run
            std::string words;
            Computed computed;
            if (is_local_url(url)) {
                const std::filesystem::path path = strip_domain(url);
                computed = stage_copy(path, staged, size_limit_of(entry));
                const std::string failed = digests.mismatch(computed, words);
                if (!failed.empty()) {
                    std::filesystem::remove(staged, ec);
                    note("local file " + path.string() + " has " + words + ", expected " +
                         digests.expected());
                    throw std::runtime_error(failed + " verification error");
                }
                note("using local file " + path.string() + " (" + words + " verified)");
            } else if (!is_absolute_url(url)) {
                throw std::runtime_error("In repository, file URL is missing path: " + url);
            } else {
                const std::uint64_t max_bytes = size_limit_of(entry);
                const std::filesystem::path path = cache_path_for(cache_root, url);
                const CacheFileLock held(path);
                bool cached = false;
                if (std::filesystem::exists(path, ec)) {
                    try {
                        computed = stage_copy(path, staged, max_bytes);
                        cached = digests.mismatch(computed, words).empty();
                    } catch (const std::runtime_error& e) {
                        note("cached " + path.string() + " not used: " + e.what());
                    }
                    if (!cached)
                        std::filesystem::remove(staged, ec);
                }
                if (cached) {
                    note("using cached " + path.string() + " for " + url + " (" + words +
                         " verified)");
                } else {
                    // A cached copy that failed its check goes before anything else.
                    std::filesystem::remove(path, ec);
                    note("fetching " + url + " into " + path.string());
                    const std::string failed = fetch_verified(client, url, path, staged, digests,
                                                              max_bytes, words, computed);
                    if (!failed.empty()) {
                        std::filesystem::remove(staged, ec);
                        note("fetched " + url + " has " + words + ", expected " +
                             digests.expected() + "; not kept");
                        throw std::runtime_error(failed + " verification error after download");
                    }
                    note("fetched " + url + " (" + words + " verified)");
                }
            }
            entry["verified"] = digest_names(entry);
            entry["local_path"] = staged.string();
            entry["staged_sha256"] = computed.sha256;
            ++count;
        }
    }
    return count;
}
