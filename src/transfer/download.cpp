#include "transfer/download.h"

#include <fstream>
#include <stdexcept>

#include "transfer/curl_client.h"
#include "transfer/md5.h"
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

// Fetches `url` into `path`, replacing what was there.
void fetch_into(CurlClient& client, const std::string& url, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Cannot write file " + path.string());
    client.get_contents(url, out);
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write file " + path.string());
}

}  // namespace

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
            const std::string expected = text_of(entry.contains("md5") ? entry["md5"] : json());
            std::filesystem::path path;
            if (is_local_url(url)) {
                path = strip_domain(url);
                const std::string digest = md5_file(path);
                if (digest != expected) {
                    note("local file " + path.string() + " has digest " + digest + ", expected " +
                         expected);
                    throw std::runtime_error("md5 verification error");
                }
                note("using local file " + path.string() + " (md5 " + digest + " verified)");
            } else if (!is_absolute_url(url)) {
                throw std::runtime_error("In repository, file URL is missing path: " + url);
            } else {
                path = cache_path_for(cache_root, url);
                std::error_code ec;
                if (std::filesystem::exists(path, ec) && md5_file(path) == expected) {
                    note("using cached " + path.string() + " for " + url + " (md5 " + expected +
                         " verified)");
                } else {
                    note("fetching " + url + " into " + path.string());
                    fetch_into(client, url, path);
                    const std::string digest = md5_file(path);
                    if (digest != expected) {
                        note("fetched " + url + " has digest " + digest + ", expected " + expected);
                        throw std::runtime_error("md5 verification error after download");
                    }
                    note("fetched " + url + " (md5 " + digest + " verified)");
                }
            }
            entry["local_path"] = path.string();
            ++count;
        }
    }
    return count;
}
