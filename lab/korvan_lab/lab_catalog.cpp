/*
 * Builds the lab's catalog text and puts it on disk with its signature. The port and login markers
 * of a fixed template are filled in first; when the modules announce themselves, the result is
 * parsed and extended with a network query that finds them. The string that is written is also the
 * one that is signed. Service name and lab number both come from the telnet port, so query and
 * announcer have to be given the same one.
 */
#include "lab/korvan_lab/lab_catalog.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "catalog_sign/signing.h"

#include "lab/korvan_lab/lab_catalog_key.h"
#include "lab/korvan_lab/lab_catalog_text.h"

namespace korvan::lab {
namespace {

// The search goes on behind the inserted value, so a value containing the marker is not expanded
// again. The marker must not be empty: the loop would not end.
void replace_all(std::string& text, std::string_view marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffered bytes, so a full disk may show only here; the stream is
    // therefore tested afterwards.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string lab_dante_service(int telnet_port) {
    return "_kl-" + std::to_string(telnet_port) + "._udp.local";
}

std::string lab_dante_txt_lab(int telnet_port) {
    return "lab=" + std::to_string(telnet_port);
}

std::string lab_catalog_text(const LabPorts& ports) {
    std::string text(LAB_CATALOG_TEXT);
    replace_all(text, "%DANTE_TELNET_PORT%", std::to_string(ports.dante_telnet));
    replace_all(text, "%DANTE_TFTP_PORT%", std::to_string(ports.dante_tftp));
    replace_all(text, "%DANTE_USERNAME%", LAB_DANTE_USERNAME);
    replace_all(text, "%DANTE_PASSWORD%", LAB_DANTE_PASSWORD);
    if (!ports.announced_modules)
        return text;
    // Found on the network: a query among the discovery methods and the
    // model's required connections, and the module reached at the host
    // that answered.
    nlohmann::json catalog = nlohmann::json::parse(text, nullptr, true, true);
    const nlohmann::json query = {
        {"id", "net-discovery"},
        {"description", {{"en", "Network"}, {"de", "Netzwerk"}}},
        {"type", "mdns"},
        {"params",
         {{"SRV", lab_dante_service(ports.dante_telnet)},
          {"TXT", {{"mf", "Korvan"}, {"lab", std::to_string(ports.dante_telnet)}}},
          {"timeout", "300"},
          {"max_timeout", "300"}}},
        {"hint",
         {{"en", "Looking for network devices..."}, {"de", "Netzwerkgeräte werden gesucht..."}}}};
    catalog["autoconnect"].push_back(query);
    for (auto& connection : catalog["devices"][LAB_MODEL]["connections"])
        if (connection.value("id", "") == "telnet-danteflash")
            connection["params"]["hostname"] = "$HOSTNAME";
    // The model's own connection is the same query narrowed to its model id: with port 40001 it
    // asks for mf=Korvan, lab=40001 and model=KL-1, while the autoconnect entry leaves the model
    // open.
    nlohmann::json required = query;
    required.erase("hint");
    required["params"]["TXT"]["model"] = "KL-1";
    catalog["devices"][LAB_MODEL]["connections"].push_back(required);
    return catalog.dump(4);
}

std::string lab_catalog_private_key() {
    std::ifstream in(KORVAN_LAB_CATALOG_KEY, std::ios::binary);
    std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (pem.empty())
        throw std::runtime_error(std::string("cannot read the lab's signing key ") +
                                 KORVAN_LAB_CATALOG_KEY);
    return pem;
}

std::string write_signed_lab_catalog(const std::filesystem::path& folder, const LabPorts& ports) {
    const std::string text = lab_catalog_text(ports);
    const std::filesystem::path document = folder / "lab_catalog.json";
    write_file(document, text);
    write_file(folder / "lab_catalog.json.sig",
               catalog_signing::sign(lab_catalog_private_key(), text));
    return nlohmann::json{{"#include", {"file://" + document.string()}}}.dump();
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
