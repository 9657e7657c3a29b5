// korvan-catalog-sign: the maintainer's tool for signed catalogs.
//
//   korvan-catalog-sign keygen NAME          writes NAME.key (private, mode 600) and NAME.pub
//   korvan-catalog-sign sign KEY PATH...     writes FILE.sig beside each document
//   korvan-catalog-sign verify PUB PATH...   checks FILE.sig beside each document
//
// A PATH is one document or a folder, whose "*.json" files below it are taken.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/signature.h"
#include "catalog_sign/signing.h"

namespace {

std::string read_all(const std::filesystem::path& path) {
    // Binary mode keeps the bytes exactly as stored, since a signature covers every byte of the
    // document.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffer, so a write error that shows only then is still caught by the
    // check below. A failed open also leaves the stream in a failed state and ends there.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path signature_of(const std::filesystem::path& document) {
    std::filesystem::path sig = document;
    // Appends to the full name instead of replacing the extension: "a.json" becomes "a.json.sig".
    // Its extension is then ".sig", so a later run over the same folder does not take signatures
    // for documents.
    sig += ".sig";
    return sig;
}

int keygen(const std::string& name) {
    const std::filesystem::path private_path = name + ".key";
    const std::filesystem::path public_path = name + ".pub";
    // Checked before a pair is generated, because overwriting a private key would lose it for
    // good.
    if (std::filesystem::exists(private_path))
        throw std::runtime_error(private_path.string() + " exists; not overwritten");
    const auto pair = catalog_signing::generate_key_pair();
    {
        // Created unreadable to others before the key is written into it.
        const mode_t old = ::umask(077);
        // The stream asks for mode 0666, and 0666 & ~0077 leaves 0600. The mask belongs to the
        // whole process, so it is put back right after the open and the public file gets the usual
        // mode.
        std::ofstream out(private_path, std::ios::binary);
        ::umask(old);
        out << pair.private_pem;
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + private_path.string());
    }
    write_all(public_path, pair.public_pem);
    std::cout << "private key: " << private_path.string() << " (keep it secret)\n"
              << "public key:  " << public_path.string() << std::endl;
    return 0;
}

// Signs in order and stops at the first exception; signatures written before it stay on disk. An
// existing signature file is replaced.
int sign(const std::string& key_path, const std::vector<std::string>& paths) {
    const std::string key = read_all(key_path);
    for (const auto& path : paths)
        for (const auto& document : catalog_signing::documents_of(path)) {
            write_all(signature_of(document), catalog_signing::sign(key, read_all(document)));
            std::cout << "signed " << document.string() << std::endl;
        }
    return 0;
}

// Unlike sign, goes on after a bad document, so that one run reports them all; the exit code is 1
// if at least one failed.
int verify(const std::string& public_path, const std::vector<std::string>& paths) {
    catalog_trust::TrustedKeys keys;
    keys.add(catalog_trust::PublicKey(public_path, read_all(public_path)));
    int failures = 0;
    for (const auto& path : paths)
        for (const auto& document : catalog_signing::documents_of(path)) {
            // Reading sits inside the try as well, so a missing document or signature file counts
            // as BAD. A folder that cannot be listed throws outside it and ends the run in main.
            try {
                keys.verify(read_all(document), read_all(signature_of(document)));
                std::cout << "good " << document.string() << std::endl;
            } catch (const std::exception& e) {
                std::cout << "BAD  " << document.string() << ": " << e.what() << std::endl;
                ++failures;
            }
        }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is dropped, so sizes count from the command word: "sign KEY PATH" makes 3,
    // the least that sign accepts.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen")
            return keygen(args[1]);
        if (args.size() >= 3 && args[0] == "sign")
            return sign(args[1], {args.begin() + 2, args.end()});
        if (args.size() >= 3 && args[0] == "verify")
            return verify(args[1], {args.begin() + 2, args.end()});
    } catch (const std::exception& e) {
        std::cerr << "korvan-catalog-sign: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: korvan-catalog-sign keygen NAME\n"
                 "       korvan-catalog-sign sign KEY PATH...\n"
                 "       korvan-catalog-sign verify PUB PATH...\n";
    // 2 marks a wrong command line, as opposed to 1 for an operation that failed.
    return 2;
}
