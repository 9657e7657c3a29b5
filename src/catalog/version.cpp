#include "catalog/version.h"

#include <algorithm>
#include <string>

#include "catalog/json_utils.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int sign(bool less) {
    return less ? -1 : 1;
}

std::string_view strip_zeros(std::string_view run) {
    const auto first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : run.substr(first);
}

// Ordering when one text has run out; `rest` is what is left of the other.
// A remainder starting with "-" is a pre-release, which orders first.
int compare_exhausted(std::string_view rest) {
    return !rest.empty() && rest.front() == '-' ? 1 : -1;
}

}  // namespace

int version_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digit_a = is_digit(a[i]);
        const bool digit_b = is_digit(b[j]);
        if (digit_a != digit_b)
            return digit_a ? -1 : 1;
        std::size_t end_a = i;
        while (end_a < a.size() && is_digit(a[end_a]) == digit_a)
            ++end_a;
        std::size_t end_b = j;
        while (end_b < b.size() && is_digit(b[end_b]) == digit_b)
            ++end_b;
        const std::string_view run_a = a.substr(i, end_a - i);
        const std::string_view run_b = b.substr(j, end_b - j);
        if (digit_a) {
            const auto value_a = strip_zeros(run_a);
            const auto value_b = strip_zeros(run_b);
            if (value_a.size() != value_b.size())
                return sign(value_a.size() < value_b.size());
            if (const int c = value_a.compare(value_b); c != 0)
                return sign(c < 0);
            if (run_a.size() != run_b.size())
                return sign(run_a.size() < run_b.size());  // 1 before 01 before 001
        } else {
            const std::size_t common = std::min(run_a.size(), run_b.size());
            for (std::size_t k = 0; k < common; ++k) {
                const auto byte_a = static_cast<unsigned char>(run_a[k]);
                const auto byte_b = static_cast<unsigned char>(run_b[k]);
                if (byte_a != byte_b)
                    return sign(byte_a < byte_b);
            }
            if (run_a.size() != run_b.size())
                return sign(run_a.size() < run_b.size());
        }
        i = end_a;
        j = end_b;
    }
    if (i >= a.size() && j >= b.size())
        return 0;
    if (i >= a.size())
        return compare_exhausted(b.substr(j));
    return -compare_exhausted(a.substr(i));
}

namespace json_utils {

std::vector<std::string> sorted_keys(const json& value) {
    std::vector<std::string> keys;
    if (!value.is_object())
        return keys;
    keys.reserve(value.size());
    for (const auto& member : value.items())
        keys.push_back(member.key());
    // The order is not transitive for every set of texts ("", "1" and "-x"
    // form a cycle), and std::sort may run past the range with such a
    // comparator; stable_sort only merges within bounds.
    std::stable_sort(keys.begin(), keys.end(), NaturalGreater{});
    return keys;
}

}  // namespace json_utils
