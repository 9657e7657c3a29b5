#include "update/device_log.h"

#include "catalog/json_utils.h"

namespace korvan::update {

namespace {

using nlohmann::json;

std::string text(const json& value) {
    return value.is_null() ? std::string() : json_utils::to<std::string>(value);
}

// The first value of connection parameter `param` in `record`, or "".
std::string first_param(const json& record, const char* param) {
    if (record.is_object() && record.contains("connections") && record["connections"].is_array())
        for (const json& c : record["connections"])
            if (c.is_object() && c.contains("params") && c["params"].is_object() &&
                c["params"].contains(param))
                return text(c["params"][param]);
    return {};
}

std::string or_unknown(const std::string& value) {
    return value.empty() ? std::string("unknown") : value;
}

}  // namespace

std::string log_tag(const json& record, std::size_t index) {
    std::string tag = first_param(record, "serial");
    const std::string location = first_param(record, "location");
    if (!location.empty())
        tag += (tag.empty() ? "" : " ") + location;
    if (tag.empty())
        tag = first_param(record, "hostname");
    if (tag.empty() && record.is_object())
        tag = text(record.value("model", json("")));
    return tag.empty() ? "device #" + std::to_string(index + 1) : tag;
}

std::string found_device_line(const json& record, std::size_t index) {
    const std::string model = record.is_object() ? text(record.value("model", json(""))) : "";
    std::string line = "device " + std::to_string(index + 1) + ": " + log_tag(record, index) +
                       ", model \"" + model + "\"";
    std::string components;
    if (record.is_object())
        for (const auto& [key, value] : record.items()) {
            if (!value.is_object() || !(value.contains("fw") || value.contains("hw")))
                continue;
            components += (components.empty() ? "" : ", ") + key + " " +
                          or_unknown(reported_version(record, key)) + " (hw " +
                          or_unknown(text(value.value("hw", json()))) + ")";
        }
    line += components.empty() ? ", no component versions reported" : ", installed " + components;
    if (record.is_object() && record.contains("access") && record["access"].is_object())
        line += ", not accessible: " + text(record["access"].value("message", json("")));
    else if (record.is_object() && record.contains("connections") &&
             record["connections"].is_array())
        for (const json& c : record["connections"])
            if (c.is_object() && c.contains("access") && c["access"].is_object())
                line += ", connection " + text(c.value("id", json(""))) +
                        " not accessible: " + text(c["access"].value("message", json("")));
    return line;
}

std::string versions_after_run(const std::vector<ComponentRow>& rows, const RunOutcome& outcome) {
    std::string line;
    std::size_t ran = 0;
    for (const ComponentRow& row : rows) {
        std::string entry = row.key + " " + or_unknown(row.current);
        if (!row.selected) {
            entry += " (not selected)";
        } else if (ran >= outcome.size()) {
            entry += " (not run)";
        } else {
            // What the device reported when it was read back after the run.
            const std::size_t i = ran++;
            entry = row.key + " " + or_unknown(outcome.reported(i)) + " (" +
                    outcome_word(outcome.outcome(i)) + ")";
        }
        line += (line.empty() ? "" : ", ") + entry;
    }
    return line.empty() ? std::string("no components") : line;
}

}  // namespace korvan::update
