#pragma once
// A table of text for the terminal: every column as wide as its widest cell
// (header included, counted in characters, not bytes), so that the values
// stand under their headers in any language.
#include <string>
#include <vector>

namespace korvan::cli {

// The characters `text` shows (UTF-8 code points).
std::size_t text_width(const std::string& text);

class Table {
public:
    explicit Table(std::vector<std::string> headers);
    // A row of as many cells as there are headers (missing cells are empty).
    void add(std::vector<std::string> cells);
    // The header line, then a line per row; two spaces between columns, the
    // last column not padded.
    std::vector<std::string> lines() const;

private:
    std::vector<std::vector<std::string>> m_rows;  // the headers first
};

}  // namespace korvan::cli
