/*
 * Collects rows of cells and lays them out as aligned text; widths are measured afresh over all
 * rows at each lines() call, so rows may be added in between.
 */
#include "cli/table.h"

#include <algorithm>

namespace korvan::cli {

std::size_t text_width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes (10xxxxxx) are skipped: "é", bytes C3 A9, counts 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Table::Table(std::vector<std::string> headers) {
    m_rows.push_back(std::move(headers));
}

void Table::add(std::vector<std::string> cells) {
    // Surplus cells are dropped; equal lengths let lines() index row[c] unchecked.
    cells.resize(m_rows.front().size());
    m_rows.push_back(std::move(cells));
}

std::vector<std::string> Table::lines() const {
    const std::size_t columns = m_rows.front().size();
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : m_rows)
        for (std::size_t c = 0; c < columns; ++c)
            widths[c] = std::max(widths[c], text_width(row[c]));
    std::vector<std::string> lines;
    for (const auto& row : m_rows) {
        std::string line;
        for (std::size_t c = 0; c < columns; ++c) {
            line += row[c];
            // Width 3 in a column of 5 gets 5 - 3 + 2 = 4 spaces.
            if (c + 1 < columns)
                line += std::string(widths[c] - text_width(row[c]) + 2, ' ');
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace korvan::cli
