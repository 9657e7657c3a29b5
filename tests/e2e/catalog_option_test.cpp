// The catalog chosen on the command line: the product's built-in catalog
// includes a mirror of the lab catalog instead of the maker's web catalog, and
// the lab device's packages appear on the versions page.
#include <gtest/gtest.h>
#include <wx/dataview.h>
#include <wx/wizard.h>

#include <memory>
#include <set>
#include <string>

#include "catalog/catalog_source.h"
#include "catalog/config_json.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/url.h"
#include "wx_test_env.h"

using namespace korvan::test;

namespace {

// Each pass writes a mirror, turns its folder argument into a catalog URL, starts the app on the
// built-in configuration with that URL included, and reads the versions page before cancelling.
TEST(CatalogOption, FolderAndHttpMirrorShowTheLabDevicesPackages) {
    KORVAN_START_BENCH(bench);
    for (const bool over_http : {false, true}) {
        SCOPED_TRACE(over_http ? "HTTP mirror" : "folder");
        PrivateTemp temp;
        TempDir mirror;
        // Stays null in the folder pass; declared after `mirror`, so it is destroyed before the
        // directory it serves.
        std::unique_ptr<HttpServer> server;
        std::string argument;  // as a user gives it: the mirror's folder
        if (over_http) {
            server = std::make_unique<HttpServer>(mirror.path());
            // The server has to exist first, because its URL for the package files goes into the
            // mirror.
            write_lab_mirror(mirror.path(), server->url("/files"), bench->ports());
            argument = server->url("/");
        } else {
            write_lab_mirror(mirror.path(), path_to_file_url(mirror / "files"), bench->ports());
            argument = path_to_file_url(mirror.path());
        }
        const std::string url = korvan::catalog::catalog_url_from_argument(argument);
        EXPECT_EQ(filename_from_url(url), "catalog.json");

        LabApp app(korvan::catalog::with_catalog_include(CONFIG_JSON, url));
        AppInstanceGuard guard(&app);
        // The handler stands in for the wizard's modal loop, and its return value becomes the
        // dialog's result.
        wxTEST_DIALOG(
            app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                wizard->Show();
                press(wizard, wxID_FORWARD);  // discovery
                EXPECT_EQ(wizard->GetCurrentPage(), app.m_pages.at("versions"));
                wxDataViewListCtrl& list = *app.versions().m_component_list;
                // A multiset ignores row order but still counts duplicates, so a second "FPGA
                // 1.1.0" row would fail the comparison.
                std::multiset<std::string> shown;
                // Columns 1 and 3 are joined by a space: "FPGA" and "1.1.0" give "FPGA 1.1.0".
                for (int row = 0; row < list.GetItemCount(); ++row)
                    shown.insert(list.GetTextValue(static_cast<unsigned>(row), 1).utf8_string() +
                                 " " +
                                 list.GetTextValue(static_cast<unsigned>(row), 3).utf8_string());
                EXPECT_EQ(shown, (std::multiset<std::string>{"Controller (STM32) 1.1.0",
                                                             "Dante module 4.3.0", "FPGA 1.1.0"}));
                if (over_http)
                    save_screenshot(wizard, "catalog-option-versions", "e2e");
                return wxID_CANCEL;
            }));
        // At least one logged request shows that the HTTP pass really reached the server.
        if (server) {
            EXPECT_FALSE(server->requests().empty());
        }
    }
}

}  // namespace
