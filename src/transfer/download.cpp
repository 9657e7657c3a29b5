#include "transfer/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "transfer/curl_client.h"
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

    // The name of the first digest of `path` that differs from the catalog
    // ("md5" or "sha256"), or empty when every named digest matches.
    // `computed` receives the digests as "name value" words for the log.
    std::string mismatch(const std::filesystem::path& path, std::string& computed) const {
        computed.clear();
        if (has_sha256) {
            const std::string digest = sha256_file(path);
            computed = "sha256 " + digest;
            if (digest != sha256)
                return "sha256";
        }
        if (has_md5) {
            const std::string digest = md5_file(path);
            computed += (computed.empty() ? "" : " and ") + std::string("md5 ") + digest;
            if (digest != md5)
                return "md5";
        }
        return {};
    }

    std::string expected() const {
        std::string text = has_sha256 ? "sha256 " + sha256 : "";
        if (has_md5)
            text += (text.empty() ? "" : " and ") + std::string("md5 ") + md5;
        return text;
    }
};

// Fetches `url` into a part file beside `path` and moves it into place only
// once its digests match, so that a refused answer never lies in the cache
// where it could later pass for the file. Returns the failing digest's name.
std::string fetch_verified(CurlClient& client, const std::string& url,
                           const std::filesystem::path& path, const Digests& digests,
                           std::string& computed) {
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
        client.get_contents(url, out);
        out.close();
        if (!out)
            throw std::runtime_error("Cannot write file " + part.string());
    }
    const std::string failed = digests.mismatch(part, computed);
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
    const std::string rest = strip_domain(url);
    std::filesystem::path path = cache_root;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string segment = rest.substr(start, end - start);
        if (!segment.empty() && segment != "." && segment != "..")
            path /= segment;
        start = end + 1;
    }
    return path;
}

int download_selected_files(json& device, const std::vector<bool>& ticked, CurlClient& client,
                            const std::filesystem::path& cache_root,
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
            std::string computed;
            std::filesystem::path path;
            if (is_local_url(url)) {
                path = strip_domain(url);
                const std::string failed = digests.mismatch(path, computed);
                if (!failed.empty()) {
                    note("local file " + path.string() + " has " + computed + ", expected " +
                         digests.expected());
                    throw std::runtime_error(failed + " verification error");
                }
                note("using local file " + path.string() + " (" + computed + " verified)");
            } else if (!is_absolute_url(url)) {
                throw std::runtime_error("In repository, file URL is missing path: " + url);
            } else {
                path = cache_path_for(cache_root, url);
                const CacheFileLock held(path);
                std::error_code ec;
                if (std::filesystem::exists(path, ec) && digests.mismatch(path, computed).empty()) {
                    note("using cached " + path.string() + " for " + url + " (" + computed +
                         " verified)");
                } else {
                    // A cached copy that failed its check goes before anything else.
                    std::filesystem::remove(path, ec);
                    note("fetching " + url + " into " + path.string());
                    const std::string failed = fetch_verified(client, url, path, digests, computed);
                    if (!failed.empty()) {
                        note("fetched " + url + " has " + computed + ", expected " +
                             digests.expected() + "; not kept");
                        throw std::runtime_error(failed + " verification error after download");
                    }
                    note("fetched " + url + " (" + computed + " verified)");
                }
            }
            entry["verified"] = digest_names(entry);
            entry["local_path"] = path.string();
            ++count;
        }
    }
    return count;
}
