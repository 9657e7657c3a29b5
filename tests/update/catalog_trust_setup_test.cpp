// The catalog's trust as both faces set it up: built-in keys, the face's own,
// the administrator's folder and the demand for signatures.
#include <gtest/gtest.h>

#include "catalog/builtin_keys.h"
#include "catalog_sign/signing.h"
#include "support/temp_dir.h"
#include "update/catalog_trust_setup.h"

namespace {

TEST(CatalogTrustSetup, EveryKeySourceAndTheDemandForSignatures) {
    korvan::test::TempDir config("korvan-etc");
    const auto face_key = catalog_signing::generate_key_pair();
    const auto admin_key = catalog_signing::generate_key_pair();
    config.write("keys.d/admin.pub", admin_key.public_pem);

    const auto trust = korvan::update::make_catalog_trust({{"lab", face_key.public_pem}},
                                                          config.path(), false, {});
    std::vector<std::string> expected;
    for (const auto& [name, pem] : builtin_trusted_keys())
        expected.push_back(name);
    expected.push_back("lab");
    expected.push_back((config / "keys.d/admin.pub").string());
    std::vector<std::string> names;
    for (const auto& key : trust->keys().keys())
        names.push_back(key.name());
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(trust->require_signed());

    // A plain http document signed by the face's key is admitted, an unsigned one refused.
    const std::string document = R"({"devices": {}})";
    const std::string signature = catalog_signing::sign(face_key.private_pem, document);
    EXPECT_TRUE(trust->admit_fetched("http://127.0.0.1/c.json", document, &signature));
    EXPECT_FALSE(trust->admit_fetched("http://127.0.0.1/c.json", document, nullptr));

    // Demanded by the face, or by the administrator's trust.json.
    EXPECT_TRUE(korvan::update::make_catalog_trust({}, config.path(), true, {})->require_signed());
    config.write("trust.json", R"({"require_signed": true})");
    EXPECT_TRUE(korvan::update::make_catalog_trust({}, config.path(), false, {})->require_signed());
}

}  // namespace
