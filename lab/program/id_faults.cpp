/*
 * Turns a fault name into the broken "id" answer of a lab controller by filling in its CliOptions.
 * The name list serves the lookup, but the branches that build the answers compare the names
 * themselves, so a new fault needs a list entry, a branch and its help text.
 */
#include "lab/program/id_faults.h"

#include <algorithm>
#include <stdexcept>

namespace korvan::lab {

const std::vector<std::string>& id_fault_names() {
    static const std::vector<std::string> names = {"id-garbage", "id-truncated", "id-huge",
                                                   "id-endless"};
    return names;
}

const char* id_fault_help() {
    return ", id-garbage, id-truncated, id-huge, id-endless (its controller answers \"id\" with "
           "bytes that are no JSON, a record cut off halfway, a 64 KiB record, or a record that "
           "never ends)";
}

bool is_id_fault(const std::string& fault) {
    const auto& names = id_fault_names();
    return std::find(names.begin(), names.end(), fault) != names.end();
}

void apply_id_fault(const std::string& fault, const nlohmann::json& record, CliOptions& cli) {
    const std::string text = nlohmann::json{{"id", record}}.dump();
    // The record's own answer stands no more, however the device would make it.
    cli.id_source = nullptr;
    if (fault == "id-garbage") {
        cli.raw_answer = std::string("\x7f\x01}{\xfe\xff id: ][ \x1b[0m\x80\x81", 19);
    } else if (fault == "id-truncated") {
        // Of the 14 bytes {"id":{"a":1}} the first 7 stay: {"id":{
        cli.raw_answer = text.substr(0, text.size() / 2);
    } else if (fault == "id-huge") {
        nlohmann::json huge = record;
        huge["notes"] = std::string(64 * 1024, 'x');
        cli.raw_answer = nlohmann::json{{"id", huge}}.dump();
    } else if (fault == "id-endless") {
        // Open again after the record's last member: a string that never closes.
        std::string answer = text;
        // The compact dump ends with the braces of the record and its wrapper. Both go, so
        // {"id":{"a":1}} becomes {"id":{"a":1,"notes":" and the record must have a member for the
        // comma to follow.
        answer.resize(answer.size() - 2);
        answer.append(R"(,"notes":")");
        cli.raw_answer = std::move(answer);
        cli.endless_tail.emplace(64, 'x');
    } else {
        throw std::invalid_argument("no identification fault " + fault);
    }
}

}  // namespace korvan::lab
