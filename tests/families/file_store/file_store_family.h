#pragma once
// A fourth device family that exists only in the tests: a component of
// method "filestoreflasher" is "programmed" by writing its image into a file
// (the connection "test-file-store", parameter "path"), which a test reads
// back. The connection is established when the file's folder exists; its
// check reports the stored image's version (the lab's version record) under
// the component key the connection's "component" parameter names.
#include "flash/device_family.h"

namespace korvan::test {

inline constexpr const char* FILE_STORE_METHOD = "filestoreflasher";
inline constexpr const char* FILE_STORE_CONNECTION = "test-file-store";

struct FileStoreParams {
    std::string path;       // the file that receives the image
    std::string component;  // the component key whose version the check reports
};

FileStoreParams file_store_params(const nlohmann::json& connection, bool complete = true);

const korvan::flash::DeviceFamily& file_store_family();

}  // namespace korvan::test
