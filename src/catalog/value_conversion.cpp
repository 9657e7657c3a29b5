/*
 * Converts a JSON value to int or std::string by its stored type, so that numbers, booleans and
 * texts can be read the same way. The int conversion throws for a value that does not fit or a
 * type it does not handle; the string conversion falls back to JSON text.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include "catalog/json_utils.h"

namespace json_utils {
namespace {

template <typename Number>
int checked_int(Number number) {
    // Out of int's range is an error like an out-of-range text, not a wrapped value.
    if (number < static_cast<Number>(std::numeric_limits<int>::min()) ||
        number > static_cast<Number>(std::numeric_limits<int>::max()))
        throw std::out_of_range("json_utils::to<int>: number out of range");
    return static_cast<int>(number);
}

}  // namespace

template <>
int to<int>(const json& value) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return checked_int(value.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                throw std::out_of_range("json_utils::to<int>: number out of range");
            return static_cast<int>(number);
        }
        case json::value_t::number_float: {
            // Cut toward zero before the range check: 2147483647.9 becomes 2147483647 and passes,
            // -1.5 becomes -1.
            const double number = std::trunc(value.get<double>());
            // NaN compares false with both limits and would get through checked_int() into an
            // undefined cast.
            if (std::isnan(number))
                throw std::out_of_range("json_utils::to<int>: number out of range");
            return checked_int(number);
        }
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::string:
            // Base 0: "0x" hexadecimal, a leading zero octal, otherwise decimal.
            return std::stoi(value.get_ref<const std::string&>(), nullptr, 0);
        default:
            throw std::runtime_error("json_utils::to<int>: unsupported JSON type");
    }
}

template <>
std::string to<std::string>(const json& value) {
    switch (value.type()) {
        // Null reads as empty text, not as "null".
        case json::value_t::null:
            return {};
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        default:
            // Numbers, arrays and objects become their JSON text: 12 gives "12", [1,2] gives
            // "[1,2]".
            return value.dump();
    }
}

}  // namespace json_utils
