#include "lab/korvan_lab/lab_catalog.h"

#include <string_view>

#include "lab/korvan_lab/lab_catalog_key.h"
#include "lab/korvan_lab/lab_catalog_text.h"

namespace korvan::lab {
namespace {

void replace_all(std::string& text, std::string_view marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

std::string build_catalog_text() {
    std::string text(LAB_CATALOG_TEXT);
    replace_all(text, "%DANTE_TELNET_PORT%", std::to_string(LAB_DANTE_TELNET_PORT));
    replace_all(text, "%DANTE_TFTP_PORT%", std::to_string(LAB_DANTE_TFTP_PORT));
    replace_all(text, "%DANTE_USERNAME%", LAB_DANTE_USERNAME);
    replace_all(text, "%DANTE_PASSWORD%", LAB_DANTE_PASSWORD);
    return text;
}

}  // namespace

const std::string& lab_catalog_text() {
    static const std::string text = build_catalog_text();
    return text;
}

std::filesystem::path lab_signed_catalog_path() {
    return KORVAN_LAB_SIGNED_CATALOG;
}

std::string lab_root_catalog_text() {
    return nlohmann::json{{"#include", {"file://" + lab_signed_catalog_path().string()}}}.dump();
}

std::string lab_catalog_public_key() {
    return LAB_CATALOG_PUBLIC_KEY;
}

std::filesystem::path lab_files_dir() {
    return KORVAN_LAB_FILES_DIR;
}

nlohmann::json lab_id_record() {
    return {{"model", LAB_MODEL},
            {"fpga", {{"hw", "1"}, {"fw", "1.0.0"}}},
            {"stm32", {{"hw", "1"}, {"fw", "1.0.0"}}},
            {"dante", {{"fw", LAB_DANTE_FACTORY_VERSION}}},
            {"web", {{"fw", LAB_DANTE_FACTORY_VERSION}}}};
}

}  // namespace korvan::lab
