#pragma once
// Making the ticked firmware files of an install description available on
// this computer and proving each one by the digests the catalog gives for it
// ("sha256" and "md5", each checked when present). Needs no window: the
// application passes the ticks of its component table.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class CurlClient;

// Where the cache keeps the file of a remote `url`: `cache_root` joined with
// the URL's path after the host (query included), its "." and ".." segments
// and empty segments dropped, so the result always lies under `cache_root`.
std::filesystem::path cache_path_for(const std::filesystem::path& cache_root,
                                     const std::string& url);

// Which digests prove the file of a catalog entry: "SHA-256 and MD5",
// "SHA-256" or "MD5" (an entry naming neither is held to an MD5 it cannot
// match).
std::string digest_names(const nlohmann::json& entry);

// Walks `device`["install"]["components"] (keys in order, entries in array
// order; the n-th entry walked is row n of `ticked`, a missing row is
// unticked). Each entry gets "update" = ticked and its connection usable (its
// "connection" has the status "ok" in `device`["connections"], or it names
// none); each entry to update gets "local_path" of a verified local copy
// and "verified", the digest_names() that proved it: a "file://" file where
// it lies, any other file in the cache under `cache_root`, fetched with
// `client` unless the cached copy already has the catalog's digests. A fetch
// lands beside the cache file and replaces it only once verified; a cached
// copy that fails its check is removed, so a refused file never stays in
// the cache. Returns the number of entries to update. Failures throw
// std::runtime_error ("md5 verification error", "sha256 verification error",
// the same followed by " after download", "In repository, file URL is
// missing path: <url>", "Cannot open file", the client's "Download failed:
// ...") or the JSON library's type error; entries walked before keep what was
// written into them. `log` receives one line per step, naming the digests
// verified.
int download_selected_files(nlohmann::json& device, const std::vector<bool>& ticked,
                            CurlClient& client, const std::filesystem::path& cache_root,
                            const std::function<void(const std::string&)>& log = {});
