#pragma once
// The lab catalog: the program's pages and USB discovery, and one device
// model whose FPGA, STM32 and Dante images live in this folder (file://
// URLs, MD5 and SHA-256 digests filled in by the build). Its Dante
// connection reaches the lab's Dante module on loopback at the ports below.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace korvan::lab {

inline constexpr const char* LAB_MODEL = "Korvan Lab KL-1";
// Unprivileged loopback ports of the lab's Dante module and of the program's
// TFTP server, as the lab catalog names them.
inline constexpr int LAB_DANTE_TELNET_PORT = 10023;
inline constexpr int LAB_DANTE_TFTP_PORT = 10069;
// The Dante module's firmware until it receives an image.
inline constexpr const char* LAB_DANTE_FACTORY_VERSION = "4.2.0";
// The lab module's login: a lab setting of the catalog, like a real device's.
inline constexpr const char* LAB_DANTE_USERNAME = "root";
inline constexpr const char* LAB_DANTE_PASSWORD = "korvan-lab";

// The catalog text, with comments.
const std::string& lab_catalog_text();
// The same text as the build wrote and signed it, with the lab key, into a
// document beside its signature ("<document>.sig").
std::filesystem::path lab_signed_catalog_path();
// What KorvanUpdaterLab starts from: a built-in catalog that only includes
// the signed lab catalog, so the lab loads its catalog through the check of
// signed documents.
std::string lab_root_catalog_text();
// The lab's public signing key (PEM), which only the lab build trusts.
std::string lab_catalog_public_key();
// The folder holding the lab's firmware files.
std::filesystem::path lab_files_dir();
// What the lab device answers to "id": the lab model with versions 1.0.0.
nlohmann::json lab_id_record();

}  // namespace korvan::lab
