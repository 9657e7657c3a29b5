// korvan-catalog-sign: the maintainer's tool for signed catalogs.
//
//   korvan-catalog-sign keygen NAME          writes NAME.key (private, mode 600) and NAME.pub
//   korvan-catalog-sign sign [--sequence N] [--issued TIME] KEY PATH...
//                                            writes FILE.sig beside each document:
//                                            the signature over the document, its
//                                            issue time (default now, UTC as
//                                            2027-01-03T22:15:00Z) and its sequence
//                                            (default one more than the signature
//                                            file there says, at least the time of
//                                            signing in seconds)
//   korvan-catalog-sign verify PUB PATH...   checks FILE.sig beside each document
//
// A PATH is one document or a folder, whose "*.json" files below it are taken.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/signature.h"
#include "catalog_sign/signing.h"

namespace {

// An empty file gives an empty string; only a file that cannot be opened throws. Binary mode
// matters because signatures are made and checked over the exact bytes.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream is closed before it is tested because buffered bytes
// may reach the disk only then, so a full disk would otherwise go unnoticed.
void write_all(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Appends to the whole name instead of replacing the extension: "a.json" gives "a.json.sig", which
// a folder search for "*.json" does not pick up as a document.
std::filesystem::path signature_of(const std::filesystem::path& document) {
    std::filesystem::path sig = document;
    sig += ".sig";
    return sig;
}

int keygen(const std::string& name) {
    const std::filesystem::path private_path = name + ".key";
    const std::filesystem::path public_path = name + ".pub";
    // Checked before a pair is generated: overwriting a private key would lose it for good.
    if (std::filesystem::exists(private_path))
        throw std::runtime_error(private_path.string() + " exists; not overwritten");
    const auto pair = catalog_signing::generate_key_pair();
    {
        // Created unreadable to others before the key is written into it.
        const mode_t old = ::umask(077);
        // The stream asks for mode 0666 and the mask 077 leaves 0600. A mask counts only when a
        // file is created, so this relies on the check above that none exists. It applies to the
        // whole process, hence it is put back as soon as the file is open.
        std::ofstream out(private_path, std::ios::binary);
        ::umask(old);
        out << pair.private_pem;
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + private_path.string());
    }
    // Written last, so that a failure to store the private key leaves no new public key without
    // its partner.
    write_all(public_path, pair.public_pem);
    std::cout << "private key: " << private_path.string() << " (keep it secret)\n"
              << "public key:  " << public_path.string() << std::endl;
    return 0;
}

// An unset field means the default is worked out for each document; a set one applies to every
// document of the call.
struct SignOptions {
    std::optional<std::uint64_t> sequence;
    std::optional<std::int64_t> issued_at;
};

// The sequence the signature file beside `document` holds now, if any.
std::optional<std::uint64_t> previous_sequence(const std::filesystem::path& document) {
    std::error_code ec;
    if (!std::filesystem::exists(signature_of(document), ec))
        return std::nullopt;
    // A signature file that cannot be read or parsed counts as none, as does an undated one, which
    // carries no sequence. Signing then goes ahead and replaces it.
    try {
        const auto file = catalog_trust::read_signature_file(read_all(signature_of(document)));
        if (file.dated)
            return file.facts.sequence;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Signs the documents one after another. An error ends the call by exception, and signatures
// written before it stay in place.
int sign(const std::string& key_path, const std::vector<std::string>& paths,
         const SignOptions& options) {
    const std::string key = read_all(key_path);
    for (const auto& path : paths)
        for (const auto& document : catalog_signing::documents_of(path)) {
            catalog_trust::SignedFacts facts;
            facts.issued_at = options.issued_at.value_or(std::time(nullptr));
            // A new signature must come after every one published before, or
            // the program keeps the old document.
            const auto previous = previous_sequence(document);
            // With 5 in the old file the clock's seconds win; if the old file already holds the
            // current second, say 1800000000, the result is 1800000001. Using the clock as a floor
            // keeps the numbers rising even where the old signature file was lost.
            facts.sequence = options.sequence.value_or(std::max<std::uint64_t>(
                previous ? *previous + 1 : 1, static_cast<std::uint64_t>(std::time(nullptr))));
            // Only an explicit --sequence can get here, since the default is above the previous
            // number. It is a warning only: the signature is still written.
            if (previous && facts.sequence < *previous)
                std::cerr << "warning: " << document.string() << ": sequence " << facts.sequence
                          << " is lower than the " << *previous
                          << " signed before; the program refuses it where it saw that one\n";
            // Overwrites the file that previous_sequence reads, so the sequence has to be settled
            // before this.
            write_all(signature_of(document),
                      catalog_signing::sign(key, read_all(document), facts));
            std::cout << "signed " << document.string() << " (sequence " << facts.sequence
                      << ", issued " << catalog_trust::utc_text(facts.issued_at) << ")"
                      << std::endl;
        }
    return 0;
}

// Trusts just the one key given, so a document signed with another key is reported as BAD. The
// result is 1 as soon as one document failed.
int verify(const std::string& public_path, const std::vector<std::string>& paths) {
    catalog_trust::TrustedKeys keys;
    keys.add(catalog_trust::PublicKey(public_path, read_all(public_path)));
    int failures = 0;
    for (const auto& path : paths)
        for (const auto& document : catalog_signing::documents_of(path)) {
            // Caught per document, so that one bad or missing signature is counted and the rest
            // are still checked.
            try {
                const auto file =
                    catalog_trust::read_signature_file(read_all(signature_of(document)));
                // An undated signature covers the document's bytes alone, so it is checked without
                // facts and still counts as good.
                if (!file.dated) {
                    keys.verify(read_all(document), file.signature);
                    std::cout << "good " << document.string()
                              << " (undated: sign it again for the program to accept it "
                                 "everywhere)"
                              << std::endl;
                    continue;
                }
                // The message is rebuilt from the facts in the signature file, as signing built it
                // from its own; both sides must form it alike.
                keys.verify(catalog_trust::signed_message(file.facts, read_all(document)),
                            file.signature);
                std::cout << "good " << document.string() << " (sequence " << file.facts.sequence
                          << ", issued " << file.facts.issued << ")" << std::endl;
            } catch (const std::exception& e) {
                std::cout << "BAD  " << document.string() << ": " << e.what() << std::endl;
                ++failures;
            }
        }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Exit codes: 0 for success, 1 for an error or a document that failed verification, 2 for a
// command line that matches no form.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "keygen")
            return keygen(args[1]);
        if (args.size() >= 3 && args[0] == "sign") {
            SignOptions options;
            std::size_t at = 1;
            // Options come in pairs before the key. For "sign --sequence 7 k a.json", at goes from
            // 1 to 3, leaving k as the key and a.json as the path. The bound keeps at from passing
            // args.size(), so the unsigned subtraction below cannot wrap.
            for (; at + 1 < args.size() && args[at].rfind("--", 0) == 0; at += 2) {
                if (args[at] == "--sequence")
                    options.sequence = std::stoull(args[at + 1]);
                else if (args[at] == "--issued")
                    options.issued_at = catalog_trust::utc_seconds(args[at + 1]);
                else
                    throw std::runtime_error("unknown option " + args[at]);
            }
            // With no key or no path left, control falls through to the usage text.
            if (args.size() - at >= 2)
                return sign(args[at],
                            {args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()},
                            options);
        }
        if (args.size() >= 3 && args[0] == "verify")
            return verify(args[1], {args.begin() + 2, args.end()});
    } catch (const std::exception& e) {
        std::cerr << "korvan-catalog-sign: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: korvan-catalog-sign keygen NAME\n"
                 "       korvan-catalog-sign sign [--sequence N] [--issued TIME] KEY PATH...\n"
                 "       korvan-catalog-sign verify PUB PATH...\n";
    return 2;
}
