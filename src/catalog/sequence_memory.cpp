/*
 * Holds the highest sequence met for each address in a map and merges it with a JSON file. Lookup
 * and update both read the file under the lock and merge it into the map, so a sequence held there
 * never falls; the update alone writes the map back. Trouble with the file goes to the problem
 * callback, and the call carries on with the map as it stands.
 */
#include "catalog/sequence_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "catalog/json_limits.h"

namespace catalog_trust {
namespace {

// The lock beside the file, held while it is read and replaced.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file) {
        // The lock needs a file of its own: the data file is replaced by a rename, and a lock on
        // it would stay with the replaced one.
        std::filesystem::path lock = file;
        lock += ".lock";
        m_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
            throw std::runtime_error("cannot open " + lock.string() + ": " + std::strerror(errno));
        // Waits until the lock is free, and again after a signal. Any other error closes the
        // descriptor here, because a constructor that throws gets no destructor call.
        while (::flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                ::close(m_fd);
                throw std::runtime_error("cannot lock " + lock.string());
            }
    }
    ~FileLock() { ::close(m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace

SequenceMemory::SequenceMemory(std::filesystem::path file,
                               std::function<void(const std::string&)> problem)
    : m_file(std::move(file)), m_problem(std::move(problem)) {}

std::map<std::string, SequenceMemory::Seen> SequenceMemory::read_file() {
    std::map<std::string, Seen> result;
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
        return result;  // nothing remembered yet
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const nlohmann::json document = json_utils::parse_limited(text.str(), false);
        for (const auto& [url, entry] : document.at("documents").items())
            result[url] = {entry.at("sequence").get<std::uint64_t>(),
                           entry.value("issued", std::string())};
    } catch (const std::exception& e) {
        // Only this program writes it; what cannot be read is started anew,
        // keeping what this run has seen.
        if (m_problem)
            m_problem("the remembered catalog sequences " + m_file.string() + " cannot be read (" +
                      e.what() + "); starting them anew");
        // Entries read before the bad one go too, so a damaged file yields nothing rather than a
        // part.
        result.clear();
    }
    return result;
}

void SequenceMemory::merge(const std::map<std::string, Seen>& from) {
    for (const auto& [url, seen] : from) {
        // A new address starts at sequence 0, so whatever comes in is taken. With 5 held, 7
        // replaces it and 4 does not.
        auto& mine = m_seen[url];
        if (seen.sequence >= mine.sequence)
            mine = seen;
    }
}

std::optional<SequenceMemory::Seen> SequenceMemory::seen(const std::string& url) {
    if (!m_file.empty()) {
        try {
            const FileLock lock(m_file);
            merge(read_file());
        } catch (const std::exception& e) {
            if (m_problem)
                m_problem(e.what());
        }
    }
    const auto found = m_seen.find(url);
    if (found == m_seen.end())
        return std::nullopt;
    return found->second;
}

void SequenceMemory::remember(const std::string& url, const Seen& seen) {
    // Merged before the file is touched, so that it holds in this run even when the file fails
    // below.
    merge({{url, seen}});
    if (m_file.empty())
        return;
    try {
        const FileLock lock(m_file);
        merge(read_file());
        nlohmann::json documents = nlohmann::json::object();
        for (const auto& [address, entry] : m_seen)
            documents[address] = {{"sequence", entry.sequence}, {"issued", entry.issued}};
        const nlohmann::json document = {{"documents", documents}};
        std::filesystem::path part = m_file;
        part += ".part";
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << document.dump(1) << '\n';
            // Closed before the check, so that a failed flush, as on a full disk, stops the rename
            // and leaves the old file in place.
            out.close();
            if (!out)
                throw std::runtime_error("cannot write " + part.string());
        }
        std::filesystem::rename(part, m_file);
    } catch (const std::exception& e) {
        if (m_problem)
            m_problem(std::string("the catalog sequence cannot be remembered: ") + e.what());
    }
}

}  // namespace catalog_trust
