#pragma once
// The highest signed sequence accepted so far for each catalog document
// address, kept in a small JSON file in the user's state folder, so that a
// document older than one already used is refused in every later run too.
// Each change reads the file again under a lock and replaces it whole, so
// that copies of the program running side by side lose none of each
// other's entries.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace catalog_trust {

// The file name in the state folder.
inline constexpr const char* kSequenceFileName = "catalog-sequences.json";

class SequenceMemory {
public:
    struct Seen {
        std::uint64_t sequence = 0;
        std::string issued;
    };

    // `file` empty: remembered for the life of this object only. `problem`
    // receives a file that cannot be read or written (the memory then
    // lives on in this object).
    explicit SequenceMemory(std::filesystem::path file,
                            std::function<void(const std::string&)> problem = {});

    std::optional<Seen> seen(const std::string& url);
    // Keeps `seen` for `url` unless a higher sequence is kept already.
    void remember(const std::string& url, const Seen& seen);

private:
    std::map<std::string, Seen> read_file();
    void merge(const std::map<std::string, Seen>& from);

    std::filesystem::path m_file;
    std::function<void(const std::string&)> m_problem;
    std::map<std::string, Seen> m_seen;
};

}  // namespace catalog_trust
