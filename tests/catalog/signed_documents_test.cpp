// Signed catalog documents: which fetched documents the loader admits, by
// signature and by transport, and how bad signatures and keys are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "catalog/document_trust.h"
#include "catalog/json_utils.h"
#include "catalog/repo.h"
#include "catalog/signature.h"
#include "catalog_sign/signing.h"
#include "support/error_of.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace {

using catalog_trust::DocumentTrust;
using catalog_trust::PublicKey;
using catalog_trust::TrustedKeys;
using korvan::test::error_of;
using korvan::test::HttpServer;
using korvan::test::TempDir;
using nlohmann::json;
using ::testing::HasSubstr;

// A 31-byte Ed25519 key and an X25519 key, both in PEM form.
const char* const kShortKey =
    "-----BEGIN PUBLIC KEY-----\nMCkwBQYDK2VwAyAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==\n"
    "-----END PUBLIC KEY-----\n";
// Expected to get one step further than the short key: it is read as a public key and only then
// refused for its type, so the two must give different messages.
const char* const kX25519Key =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n"
    "-----END PUBLIC KEY-----\n";

// http and file documents go through the include resolver and a real signature file; https ones
// are handed straight to the trust decision.
enum class Transport { http, file, https };
// What lies beside a document as its signature. Each kind is turned into bytes by signature_for,
// except that none and empty give the same bytes and are told apart by the caller.
enum class Signature {
    undated,    // the 64 bytes alone, as the first signing tool wrote them
    cut_dated,  // a dated signature file cut short
    good,
    second_key,
    untrusted_key,
    tampered,
    other_document,
    none,
    empty,
    truncated
};

// GoogleTest builds a new fixture for each test, so keys and files are never carried from one test
// to the next. Two of the key pairs become trusted keys; the third signs properly but is known to
// nobody.
class SignedDocuments : public ::testing::Test {
protected:
    // The names given here are what the log reports, as in "verified with key second". The
    // stranger's key is left out on purpose, which is what makes its signatures untrusted.
    TrustedKeys both_keys() const {
        TrustedKeys keys;
        keys.add(PublicKey("first", m_first.public_pem));
        keys.add(PublicKey("second", m_second.public_pem));
        return keys;
    }

    // The signature file's bytes for `document` as `kind` says; nothing for none.
    std::string signature_for(Signature kind, const std::string& document) const {
        switch (kind) {
            case Signature::good:
                return catalog_signing::sign(m_first.private_pem, document);
            case Signature::second_key:
                return catalog_signing::sign(m_second.private_pem, document);
            case Signature::untrusted_key:
                return catalog_signing::sign(m_stranger.private_pem, document);
            // The signature itself is well formed and by a trusted key, but covers one more byte
            // than the document that is served, so only the comparison with the content can refuse
            // it.
            case Signature::tampered:
                return catalog_signing::sign(m_first.private_pem, document + " ");
            case Signature::other_document:
                return catalog_signing::sign(m_first.private_pem, R"({"other": true})");
            // sign_bytes gives the bare 64 bytes, so cutting at 63 leaves one too few. The refusal
            // then names both lengths.
            case Signature::truncated:
                return catalog_signing::sign_bytes(m_first.private_pem, document).substr(0, 63);
            case Signature::undated:
                return catalog_signing::sign_bytes(m_first.private_pem, document);
            // A whole signature takes 128 hexadecimal digits in the dated form, so 90 characters
            // cannot hold one. They are not 64 bytes either, so the file must not pass for an
            // undated signature.
            case Signature::cut_dated:
                return catalog_signing::sign(m_first.private_pem, document).substr(0, 90);
            // Both return an empty string. The caller makes the difference: for none it writes no
            // signature file or passes a null pointer, for empty it writes a file of zero bytes.
            case Signature::none:
            case Signature::empty:
                break;
        }
        return {};
    }

    const catalog_signing::KeyPair m_first = catalog_signing::generate_key_pair();
    const catalog_signing::KeyPair m_second = catalog_signing::generate_key_pair();
    const catalog_signing::KeyPair m_stranger = catalog_signing::generate_key_pair();
    // Serves as the web server's root and as the place file URLs point to, so the same written
    // file can be reached by either transport.
    TempDir m_root;
    std::shared_ptr<CurlClient> m_client = std::make_shared<CurlClient>();
};

TEST_F(SignedDocuments, WhichDocumentsAreAdmitted) {
    KORVAN_REQUIRE_NETNS();
    // Started before any document exists; the rows write theirs into the served folder as they go.
    HttpServer server(m_root.path());
    // The refusal text is also the expected verdict: an empty one means admitted, otherwise it
    // must be part of the reason given. Order counts, since the third row becomes /doc3.json,
    // which the request count at the end of the test relies on. It has to stay a refused document
    // fetched over http.
    const struct {
        const char* name;
        Transport via;
        Signature signature;
        bool require_signed;
        const char* refusal;  // empty: admitted
    } rows[] = {
        {"good signature over http", Transport::http, Signature::good, false, ""},
        {"good signature from a file", Transport::file, Signature::good, false, ""},
        {"tampered document", Transport::http, Signature::tampered, false,
         "not made over this document"},
        {"signature for another document", Transport::file, Signature::other_document, false,
         "not made over this document"},
        {"signature by an untrusted key", Transport::http, Signature::untrusted_key, false,
         "not made over this document by a trusted key"},
        {"second of two trusted keys", Transport::http, Signature::second_key, false, ""},
        {"empty signature", Transport::http, Signature::empty, false, "signature is empty"},
        {"truncated signature", Transport::file, Signature::truncated, false,
         "has 63 bytes, an Ed25519 signature 64"},
        {"missing signature over http", Transport::http, Signature::none, false, "not https"},
        {"missing signature over https", Transport::https, Signature::none, false, ""},
        {"missing signature from a file", Transport::file, Signature::none, false, ""},
        {"require signed: https unsigned", Transport::https, Signature::none, true,
         "signatures are required"},
        {"require signed: file unsigned", Transport::file, Signature::none, true,
         "signatures are required"},
        {"require signed: signed", Transport::file, Signature::good, true, ""},
        {"tampered over https", Transport::https, Signature::tampered, false,
         "not made over this document"},
        // The first signing tool's files: who, but not when.
        {"undated signature over http", Transport::http, Signature::undated, false,
         "no issue time and sequence (it was made by an older signing tool)"},
        {"undated signature from a file", Transport::file, Signature::undated, false, ""},
        {"undated signature over https", Transport::https, Signature::undated, false, ""},
        {"require signed: undated", Transport::file, Signature::undated, true,
         "no issue time and sequence"},
        {"dated signature file cut short", Transport::http, Signature::cut_dated, false,
         "its signature file is not understood"},
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new name for each row keeps an earlier row's signature file from being found beside
        // this document, which would spoil the rows that expect none.
        const std::string name = "/doc" + std::to_string(++number) + ".json";
        // The "row" key marks this document in the merged result, where its presence shows that it
        // was let in.
        const std::string document = json{{"row", row.name}}.dump();
        const std::string signature = signature_for(row.signature, document);
        std::vector<std::string> log;
        // A new trust for each row starts with no refusals and an empty log, so the first entry of
        // either belongs to this row. The log is declared earlier because the callback keeps a
        // reference to it.
        DocumentTrust trust(both_keys(), row.require_signed,
                            [&](const std::string& line) { log.push_back(line); });

        std::string url;
        bool admitted = false;
        // A null pointer stands for no signature at all. That differs from a pointer to an empty
        // string, which would be a signature that is present but empty.
        if (row.via == Transport::https) {
            // The decision once fetched: no TLS peer is needed to test it.
            url = "https://catalog.korvan.example" + name;
            admitted = trust.admit_fetched(url, document,
                                           row.signature == Signature::none ? nullptr : &signature);
        } else {
            const auto path = m_root.write(name.substr(1), document);
            if (row.signature != Signature::none)
                m_root.write(name.substr(1) + ".sig", signature);
            url = row.via == Transport::http ? server.url(name) : path_to_file_url(path);
            // The loader goes on with the next document after a refused one.
            const auto after = m_root.write("after.json", R"({"after": true})");
            // The document under test comes first in the list, so when it is refused its refusal
            // is entry 0, ahead of one for after.json.
            const json catalog = {{"#include", {url, path_to_file_url(after)}}};
            ::testing::internal::CaptureStdout();
            const json result =
                json_utils::resolve_includes(*m_client, catalog, "", 2, false, &trust);
            ::testing::internal::GetCapturedStdout();
            // Judged by what reached the merged result and not by what the trust object reports;
            // the two are compared below.
            admitted = result.contains("row");
            // after.json has no signature. It must load whenever signatures are optional, but is
            // itself refused in the rows that require them.
            EXPECT_TRUE(result.contains("after") || row.require_signed);
        }

        EXPECT_EQ(admitted, std::string(row.refusal).empty());
        if (admitted) {
            // An admitted row may still have a refusal on record. In "require signed: signed" the
            // document passes and the unsigned after.json is refused, so only the address is
            // checked here.
            EXPECT_TRUE(trust.refusals().empty() || trust.refusals()[0].url != url);
            if (row.signature == Signature::second_key) {
                EXPECT_THAT(log.front(), HasSubstr("verified with key second"));
            }
        } else {
            // Stops the test before entry 0 of an empty list is read.
            ASSERT_FALSE(trust.refusals().empty());
            EXPECT_EQ(trust.refusals()[0].url, url);
            EXPECT_THAT(trust.refusals()[0].reason, HasSubstr(row.refusal));
            EXPECT_THAT(log.front(), HasSubstr("catalog document " + url + " refused: "));
        }
    }
    // A refused document is left out at once, never fetched again.
    const auto requests = server.requests();
    // The whole request line is compared, so the separate request for /doc3.json.sig does not
    // count towards the one expected.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /doc3.json 200"), 1);
}

// Follows the trust object from its sources, a built-in list and a configuration folder, through
// the require_signed setting to its use inside a Repo. A damaged key is logged and skipped without
// costing the good ones.
TEST_F(SignedDocuments, ProgramTrustFromBuiltInKeysAndTheAdministratorsFolder) {
    TempDir config("korvan-etc");
    // One good key, one malformed key and one file with another ending. Only the first may add a
    // trusted key.
    config.write("keys.d/second.pub", m_second.public_pem);
    config.write("keys.d/broken.pub", kShortKey);
    config.write("keys.d/notes.txt", "not a key file");
    const std::vector<std::pair<std::string, std::string>> builtin = {{"first", m_first.public_pem},
                                                                      {"damaged", "nonsense"}};
    std::vector<std::string> log;
    // Reads the folder anew on each call, so a changed trust.json takes effect with the next one.
    // The log is emptied first and therefore tells of the latest call only.
    auto make = [&] {
        log.clear();
        return catalog_trust::make_document_trust(
            builtin, config.path(), false, [&](const std::string& line) { log.push_back(line); });
    };
    const auto trust = make();
    // Two of the four candidates survive: "damaged" and broken.pub drop out. Built-in keys come
    // before those of the folder, and a folder key is named by its full path.
    ASSERT_EQ(trust->keys().keys().size(), 2u);
    EXPECT_EQ(trust->keys().keys()[0].name(), "first");
    EXPECT_EQ(trust->keys().keys()[1].name(), (config / "keys.d/second.pub").string());
    EXPECT_FALSE(trust->require_signed());
    // The lines are joined into one string, so the checks do not depend on their order.
    const std::string all = ::testing::PrintToString(log);
    EXPECT_THAT(all, HasSubstr("key damaged: not a PEM public key"));
    EXPECT_THAT(all, HasSubstr("broken.pub: not a PEM public key"));

    // The setting: on, off, and broken (which never loosens the check).
    for (const auto& [text, required] :
         std::vector<std::pair<std::string, bool>>{{R"({"require_signed": true})", true},
                                                   {R"({"require_signed": false})", false},
                                                   {R"({"require_signed": "yes"})", true},
                                                   {"{broken", true}}) {
        config.write("trust.json", text);
        EXPECT_EQ(make()->require_signed(), required) << text;
    }
    // The log now holds just the last round, the one with the unreadable "{broken" file.
    EXPECT_THAT(::testing::PrintToString(log), HasSubstr("signatures are required"));

    // The catalog keeps the check for what it resolves later: a model's own
    // include signed with the second key is admitted, a tampered one refused.
    config.write("trust.json", "{}");
    const std::string good = R"({"firmware": {"1.0": {"components": {"a": [{}]}}}})";
    const std::string bad = R"({"firmware": {"2.0": {"components": {"a": [{}]}}}})";
    const auto good_path = m_root.write("good.json", good);
    // The second key is known only through the configuration folder, so admitting this document
    // shows that folder keys work as well as built-in ones.
    m_root.write("good.json.sig", catalog_signing::sign(m_second.private_pem, good));
    const auto bad_path = m_root.write("bad.json", bad);
    m_root.write("bad.json.sig", signature_for(Signature::tampered, bad));
    // Model M includes the good document and model N the bad one. The top document is signed with
    // the first key, so one catalog uses both trusted keys.
    const std::string top = json{{"devices",
                                  {{"M", {{"#include", {path_to_file_url(good_path)}}}},
                                   {"N", {{"#include", {path_to_file_url(bad_path)}}}}}}}
                                .dump();
    const auto top_path = m_root.write("top.json", top);
    m_root.write("top.json.sig", catalog_signing::sign(m_first.private_pem, top));

    Repo repo;
    ::testing::internal::CaptureStdout();
    // make() empties the log once more, so what is found there later comes from this load and the
    // two queries. Standard output is captured across all three.
    repo.load(m_client, {{"#include", {path_to_file_url(top_path)}}}, 2, false, make());
    EXPECT_EQ(json_utils::sorted_keys(repo.GetMatchingFirmwarePackages({{"model", "M"}})),
              std::vector<std::string>{"1.0"});
    // With its only include refused, N has no packages left, while M above is unaffected.
    EXPECT_TRUE(repo.GetMatchingFirmwarePackages({{"model", "N"}}).empty());
    // The refusal is noted for the run log; nothing reaches standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(::testing::PrintToString(log),
                HasSubstr("catalog document " + path_to_file_url(bad_path) + " refused"));
    // Exactly one refusal also shows that the top document and the good include passed.
    ASSERT_EQ(repo.trust()->refusals().size(), 1u);
    EXPECT_EQ(repo.trust()->refusals()[0].url, path_to_file_url(bad_path));
    // The catalog's report names it with the verdict, once.
    ASSERT_EQ(repo.failures().size(), 1u);
    EXPECT_EQ(repo.failures()[0].kind, json_utils::IncludeFailure::Kind::Refused);
    EXPECT_EQ(json_utils::describe(repo.failures()[0]),
              path_to_file_url(bad_path) + ": refused: " + repo.trust()->refusals()[0].reason);
}

// Freshness: a document older than one already used at its address is
// refused, in this run and the next ones; one signed long ago is warned of.
TEST_F(SignedDocuments, AnOlderDocumentIsRefusedAfterANewerOneAndAnOldOneWarnedOf) {
    KORVAN_REQUIRE_NETNS();
    HttpServer server(m_root.path());
    // Kept apart from the served folder and shared by all runs of this test; the sequence file in
    // it is what one run hands to the next.
    TempDir state("korvan-state");
    // A fixed clock keeps the ages exact: the new document is 24 hours old and the old one four
    // days, both within the default limit of seven days.
    const std::int64_t now = catalog_trust::utc_seconds("2027-01-03T12:00:00Z");
    const std::string old_doc = R"({"edition": "old"})";
    const std::string new_doc = R"({"edition": "new"})";
    // Signs with the first trusted key, so in this test a refusal cannot come from an unknown
    // signer.
    auto signed_at = [&](const std::string& document, std::uint64_t sequence,
                         const std::string& issued) {
        catalog_trust::SignedFacts facts;
        facts.sequence = sequence;
        facts.issued_at = catalog_trust::utc_seconds(issued);
        return catalog_signing::sign(m_first.private_pem, document, facts);
    };
    const std::string old_sig = signed_at(old_doc, 41, "2026-12-30T12:00:00Z");
    const std::string new_sig = signed_at(new_doc, 42, "2027-01-02T12:00:00Z");
    // Old and new are served at the same address because sequences are remembered by address; at
    // two addresses they would never be compared.
    const std::string url = server.url("/catalog.json");

    // Each run of the program: a new trust over the same state file.
    struct Run {
        std::vector<std::string> log;
        std::unique_ptr<DocumentTrust> trust;
        std::string edition;
    };
    // Puts document and signature in place together, then resolves them with a new trust object.
    // Only the sequence file survives from the run before, so the order of the calls below is part
    // of the test.
    auto run = [&](const std::string& document, const std::string& signature,
                   std::chrono::hours max_age = std::chrono::hours(24 * 7)) {
        m_root.write("catalog.json", document);
        m_root.write("catalog.json.sig", signature);
        Run r;
        r.trust = std::make_unique<DocumentTrust>(
            both_keys(), false, [&r](const std::string& line) { r.log.push_back(line); });
        catalog_trust::Freshness freshness;
        freshness.sequence_file = state / catalog_trust::kSequenceFileName;
        freshness.max_age = max_age;
        freshness.now = [now] { return now; };
        // Has to come before the resolving, which is when the sequence and age are checked.
        r.trust->set_freshness(freshness);
        ::testing::internal::CaptureStdout();
        const json result = json_utils::resolve_includes(*m_client, {{"#include", {url}}}, "", 2,
                                                         false, r.trust.get());
        ::testing::internal::GetCapturedStdout();
        // A refused document is missing from the result, so an empty edition means refused.
        r.edition = result.value("edition", "");
        return r;
    };

    // With nothing remembered yet, sequence 41 is taken; the next run raises the remembered one to
    // 42.
    EXPECT_EQ(run(old_doc, old_sig).edition, "old");
    EXPECT_EQ(run(new_doc, new_sig).edition, "new");
    // The old one replayed, in a later run: refused with both sequences named.
    const Run replay = run(old_doc, old_sig);
    EXPECT_EQ(replay.edition, "");
    ASSERT_EQ(replay.trust->refusals().size(), 1u);
    EXPECT_THAT(replay.trust->refusals()[0].reason,
                HasSubstr("older than the one used before: its sequence is 41 (signed "
                          "2026-12-30T12:00:00Z), sequence 42 (signed 2027-01-02T12:00:00Z)"));
    // The same one again is fine, a new one too; a signature over another
    // sequence than the file says is no signature at all.
    EXPECT_EQ(run(new_doc, new_sig).edition, "new");
    // The edited file claims 43, which would pass as newer than 42. It is refused because the
    // signature covers the sequence too. The 12 is the length of "sequence: 41".
    std::string forged = old_sig;
    forged.replace(forged.find("sequence: 41"), 12, "sequence: 43");
    EXPECT_EQ(run(old_doc, forged).edition, "");

    // Fresh within the age allowed, warned of beyond it; taken in both cases.
    const Run fresh = run(new_doc, new_sig);
    EXPECT_TRUE(fresh.trust->warnings().empty());
    // The document is 24 hours old and the limit 12. The message counts whole days, so these
    // appear as 1 and 0.
    const Run stale = run(new_doc, new_sig, std::chrono::hours(12));
    EXPECT_EQ(stale.edition, "new");
    ASSERT_EQ(stale.trust->warnings().size(), 1u);
    EXPECT_THAT(stale.trust->warnings()[0],
                HasSubstr("was signed 2027-01-02T12:00:00Z, 1 days ago, longer ago than the 0 "
                          "days allowed"));

    // A state file that cannot be read is said and started anew: nothing
    // crashes, and the document is taken.
    state.write(catalog_trust::kSequenceFileName, std::string(5000, '[') + "1");
    // The same document was refused above as 41 against 42. With the record unreadable there is
    // nothing to compare it with, so it is taken and a warning tells why.
    const Run broken = run(old_doc, old_sig);
    EXPECT_EQ(broken.edition, "old");
    EXPECT_THAT(::testing::PrintToString(broken.trust->warnings()),
                HasSubstr("cannot be read (nested deeper than 100 levels)"));
}

// Writes a file, reads it back and then spoils it one place at a time, so each error can be traced
// to a single change.
TEST(SignatureFile, DatedFilesAreReadStrictly) {
    catalog_trust::SignedFacts facts;
    facts.issued = "2027-01-03T22:15:00Z";
    facts.sequence = 17;
    // Each byte of value 1 is written as "01", so the signature line is a run of 128 digits. The
    // replacements of "0101" below depend on that.
    const std::string good = catalog_trust::signature_file_text(facts, std::string(64, '\x01'));
    const auto file = catalog_trust::read_signature_file(good);
    EXPECT_TRUE(file.dated);
    EXPECT_EQ(file.facts.sequence, 17u);
    EXPECT_EQ(file.facts.issued_at, 1799014500);  // date -u -d 2027-01-03T22:15:00Z +%s
    EXPECT_EQ(file.signature, std::string(64, '\x01'));

    // Changes the first match only. The text searched for must occur in the good file, otherwise
    // replace throws std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Turning "0101" into "01" drops one byte and leaves 63, while "010G" keeps the length and
    // breaks a digit. February 30 has the right shape but is no real day. The last row removes the
    // final newline, without which the fourth line does not count.
    const struct {
        std::string text;
        const char* error;
    } bad[] = {
        {with("sequence: 17", "sequence: -1"), "sequence \"-1\" is no number"},
        {with("sequence: 17", "sequence: "), "sequence \"\" is no number"},
        {with("2027-01-03T22:15:00Z", "2027-02-30T22:15:00Z"), "is no UTC time"},
        {with("2027-01-03T22:15:00Z", "yesterday"), "is no UTC time"},
        {with("issued: ", "issued:"), "expected a line \"issued\""},
        {good + "more\n", "more than four lines"},
        {with("0101", "01"), "has 63 bytes"},
        {with("0101", "010G"), "lower-case hexadecimal"},
        {good.substr(0, good.size() - 1), "expected a line \"ed25519\""},
    };
    for (const auto& c : bad)
        EXPECT_THAT(error_of([&] { catalog_trust::read_signature_file(c.text); }),
                    HasSubstr(c.error))
            << c.text;
}

// Compares whole messages, so each one must begin with the name the key was given.
TEST(CatalogKeys, BadKeysAreRefusedClearly) {
    const struct {
        const char* name;
        std::string pem;
        const char* error;
    } cases[] = {
        {"31-byte key", kShortKey, "key short: not a PEM public key of a known type and length"},
        {"X25519 key", kX25519Key, "key x: not an Ed25519 key"},
        {"empty", "", "key empty: not a PEM public key of a known type and length"},
        {"garbage", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "key garbage: not a PEM public key of a known type and length"},
    };
    // Matched to the cases by position and used as the key names in the expected messages. A new
    // case needs a name here at the same place, or the loop reads past the end.
    const char* names[] = {"short", "x", "empty", "garbage"};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(error_of([&] { PublicKey(names[i], cases[i].pem); }), cases[i].error)
            << cases[i].name;
}

}  // namespace
