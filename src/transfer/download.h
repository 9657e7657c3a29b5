#pragma once
// Making the ticked firmware files of an install description available on
// this computer and proving each one by the digests the catalog gives for it
// ("sha256" and "md5", each checked when present). Needs no window: the
// application passes the ticks of its component table.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class CurlClient;

// The most a firmware download may bring when its catalog entry gives no
// "size": far more than any image a device of ours holds, far less than a
// disk.
inline constexpr std::uint64_t kMaxFirmwareBytes = 256ull * 1024 * 1024;

// Where the cache keeps the file of a remote `url`: a folder of its own for
// the whole URL (named by the URL's SHA-256, so host, port and query count)
// under `cache_root`, holding the file under the URL's file name.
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
// and "verified", the digest_names() that proved it. The file is a "file://"
// file where it lies or, for any other URL, the one in the cache under
// `cache_root`, fetched with `client` unless the cached copy already has the
// catalog's digests; either is copied into `staging` (a folder of this run
// alone, see StagingFolder) and the digests are computed from the bytes
// copied, so "local_path" names that copy: the very bytes checked. The
// entry's "staged_sha256" is the SHA-256 of them. A fetch lands beside the
// cache file and replaces it only once verified; a cached copy that fails
// its check is removed, so a refused file never stays in the cache. A fetch
// may bring no more than the entry's "size" (bytes) when it gives one, else
// kMaxFirmwareBytes: more ends it with the client's TransferRefused. A
// write that fails (a full disk) ends it with "Cannot write ...". Returns the
// number of entries to update. Failures throw
// std::runtime_error ("md5 verification error", "sha256 verification error",
// the same followed by " after download", "In repository, file URL is
// missing path: <url>", "Cannot open file", the client's "Download failed:
// ...") or the JSON library's type error; entries walked before keep what was
// written into them. `log` receives one line per step, naming the digests
// verified.
int download_selected_files(nlohmann::json& device, const std::vector<bool>& ticked,
                            CurlClient& client, const std::filesystem::path& cache_root,
                            const std::filesystem::path& staging,
                            const std::function<void(const std::string&)>& log = {});
