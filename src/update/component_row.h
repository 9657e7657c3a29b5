#pragma once
// The components of a chosen package as both faces show them: one row per
// entry of the device's install description, in the order the update takes
// them, with whether the user wants it updated.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::update {

struct ComponentRow {
    std::string key;          // the component key of the install description
    std::string description;  // its name: "FPGA"
    std::string url;          // where its file is ("file" of the catalog entry)
    std::string file;         // the file name
    std::string digests;      // which digests prove the file: "SHA-256 and MD5", "MD5", ...
    // The digests that proved the downloaded file ("" until a download
    // took it and checked it): the entry's "verified".
    std::string verified;
    std::string current;  // the installed version, as the device reports it
    std::string version;  // the version the package brings
    // The status of the connection that reaches it ("ok", "failed",
    // "ignored", ...); empty when it names none or the device lists none.
    std::string connection;
    // The id of that connection ("uart-fpgaflash"); empty when it names none.
    std::string connection_id;
    // To be updated; the default leaves out a component whose connection
    // was ignored.
    bool selected = true;
};

// The rows of `device`'s install description: component keys in key order,
// the entries of each in array order. An entry that is no object is the JSON
// library's type error.
std::vector<ComponentRow> component_rows(const nlohmann::json& device);

// The installed version of component `key` as the record reports it ("" when
// it says none): read by the device family that programs the component in
// the record's install description, else "<key>": "fw" of the record.
std::string reported_version(const nlohmann::json& record, const std::string& key);

// The device already reports the version the row brings: programming it
// would write what is there.
bool already_installed(const ComponentRow& row);

// The descriptions of the rows left out of the update whose component does
// not have the row's version: once the selected rows are programmed, the
// device still lacks these parts of the package. None: the package is whole.
std::vector<std::string> left_behind(const std::vector<ComponentRow>& rows);
// The keys of the same rows, in the same order.
std::vector<std::string> left_behind_keys(const std::vector<ComponentRow>& rows);

}  // namespace korvan::update
