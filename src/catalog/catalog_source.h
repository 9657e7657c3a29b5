#pragma once
// The catalog a user names on the command line (--catalog) in place of the
// one the built-in catalog includes: a mirror over HTTP(S), or a catalog file
// or folder on this machine for working offline.
#include <stdexcept>
#include <string>

namespace korvan::catalog {

// A catalog argument refused: the reason (an English text marked for
// translation, naming the argument or path by one %s) and what it names.
// what() is the reason with the name filled in.
class CatalogArgumentError : public std::invalid_argument {
public:
    CatalogArgumentError(const char* reason, const std::string& subject);
    const char* reason() const { return m_reason; }
    const std::string& subject() const { return m_subject; }

private:
    const char* m_reason;
    std::string m_subject;
};

// The file a catalog folder holds.
inline constexpr const char* CATALOG_FILE_NAME = "catalog.json";

// The URL to include for the command line's `argument`: an http or https URL
// as given (one ending in "/" names a folder: its catalog.json); a file URL
// or a local path as a file URL, a folder meaning its catalog.json. Throws
// CatalogArgumentError for any other scheme, an empty text and a local
// catalog that is not there.
std::string catalog_url_from_argument(const std::string& argument);

// `catalog_text` (JSON with comments) with its "#include" list replaced by
// `url` alone; everything else stays.
std::string with_catalog_include(const std::string& catalog_text, const std::string& url);

}  // namespace korvan::catalog
