#pragma once
// The lab catalog: the program's pages and USB discovery, and one device
// model whose FPGA, STM32 and Dante images live in this folder (file://
// URLs, MD5 and SHA-256 digests filled in by the build). Its Dante
// connection reaches the lab's Dante module on loopback at the ports the lab
// picked when it started (LabPorts): two labs at once never meet.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace korvan::lab {

inline constexpr const char* LAB_MODEL = "Korvan Lab KL-1";
// The loopback ports the lab catalog names: the lab's Dante module's telnet
// port (free when the module started) and the program's TFTP server's UDP
// port (0: the one the system gives the server when it starts).
struct LabPorts {
    int dante_telnet = 0;
    int dante_tftp = 0;
    // The modules of several devices announce themselves by mDNS (each at a
    // loopback address of its own, all on `dante_telnet`): the catalog then
    // finds them as the product's catalog finds real ones, by a network
    // query, and reaches each at the address it announced ("$HOSTNAME").
    bool announced_modules = false;
};

// What the lab's modules announce: the service and the TXT pairs, the model
// id being the one the catalog's network query maps to LAB_MODEL. The
// service is the lab's own, named after its telnet port (which no other lab
// holds meanwhile): labs and tests running beside it on the same loopback
// neither hear its modules nor it theirs.
std::string lab_dante_service(int telnet_port);
// The TXT pair that says which lab a module belongs to ("lab=<telnet port>"),
// which the catalog's query asks for too: an answer another responder on
// the loopback sends to every question (a replay, a test's) is not taken.
std::string lab_dante_txt_lab(int telnet_port);
inline constexpr const char* LAB_DANTE_TXT_MAKER = "mf=Korvan";
inline constexpr const char* LAB_DANTE_TXT_MODEL = "model=KL-1";
// The Dante module's firmware until it receives an image.
inline constexpr const char* LAB_DANTE_FACTORY_VERSION = "4.2.0";
// The lab module's login: a lab setting of the catalog, like a real device's.
inline constexpr const char* LAB_DANTE_USERNAME = "root";
inline constexpr const char* LAB_DANTE_PASSWORD = "korvan-lab";

// The catalog text, with comments, naming `ports`.
std::string lab_catalog_text(const LabPorts& ports);
// Writes the catalog text naming `ports` into `folder` as lab_catalog.json,
// signed with the lab key beside it ("lab_catalog.json.sig"), and returns
// what the lab programs start from: a built-in catalog that only includes
// that document, so the lab loads its catalog through the check of signed
// documents. Throws std::runtime_error when the files cannot be written.
std::string write_signed_lab_catalog(const std::filesystem::path& folder, const LabPorts& ports);
// The lab's private signing key (PEM). It signs nothing but lab catalogs,
// which only the lab build trusts, so it is no secret.
std::string lab_catalog_private_key();
// The lab's public signing key (PEM), which only the lab build trusts.
std::string lab_catalog_public_key();
// The folder holding the lab's firmware files.
std::filesystem::path lab_files_dir();
// What the lab device answers to "id": the lab model with versions 1.0.0.
nlohmann::json lab_id_record();

}  // namespace korvan::lab
