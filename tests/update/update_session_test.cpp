// The update session as both faces drive it, with the lab's Korvan device on
// the virtual FTDI backend: the device list, the choice of a device and the
// questions it leads to, the model override, the component rows with the
// verdict, the download and its cancel, and the run of the flashers.
#include "update/update_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "lab/device/korvan_device.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/download_job.h"
#include "transfer/md5.h"
#include "transfer/url.h"

namespace {

using korvan::lab::CliVariant;
using korvan::lab::KorvanDevice;
using korvan::lab::KorvanDeviceOptions;
using korvan::test::HttpServer;
using korvan::test::TempDir;
using korvan::update::Answer;
using korvan::update::catalog_report_summary;
using korvan::update::CatalogReport;
using korvan::update::ComponentOutcome;
using korvan::update::ComponentRow;
using korvan::update::Events;
using korvan::update::ModelOverrideError;
using korvan::update::Questions;
using korvan::update::SlowStep;
using korvan::update::UpdateSession;
using korvan::update::Verdict;
using Choice = korvan::update::UpdateSession::Choice;
using nlohmann::json;

// `files` entries of one package, all made for fpga revision 1 and later;
// the second one reaches its component through the Dante module.
json package(const std::string& version, int files = 1) {
    // Starting from an explicit array keeps the component a list even when files is 0, where a
    // default-constructed json would stay null. With version "2.0" and files 3 the loop makes
    // part0-2.0.bin, part1-2.0.bin and part2-2.0.bin, and index 1 alone gets the Dante connection,
    // so a package with one file never depends on the module.
    json list = json::array();
    for (int i = 0; i < files; ++i)
        list.push_back(
            {{"file", "https://files.example/fw/part" + std::to_string(i) + "-" + version + ".bin"},
             {"md5", std::string(32, '0')},
             {"version", version},
             {"description", "Part " + std::to_string(i)},
             {"connection", i == 1 ? "telnet-danteflash" : "uart-cli"},
             {"hw_constraint", {{"fpga", {{"min", 1}}}}}});
    // All entries share the component key "fpga", so each row built from them shows the same
    // installed version. The constraint's minimum of 1 is what makes revision "0" in the
    // ModelOverride test fit no package at all.
    return {{"components", {{"fpga", list}}}};
}

// korvan-a16 needs its USB line and its Dante module (which no test runs);
// korvan-b8 only its USB line.
json catalog() {
    // The hint is the text the probe step hands to its callback, and the device list test compares
    // it word for word. The id is a pattern, while the models name the concrete "uart-cli"
    // connection.
    const json usb = {{"id", "uart-*"},
                      {"description", "USB"},
                      {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"timeout", "300"}}},
                      {"hint", "Looking for USB devices..."}};
    const json cli = {{"id", "uart-cli"}, {"description", "USB"}};
    // The description is what users see: it is the text of the check step and the item in the
    // question about missing connections, so changing it breaks the expected "missing:\n- Dante".
    const json dante = {{"id", "telnet-danteflash"},
                        {"description", "Dante"},
                        {"params",
                         {{"hostname", "127.0.0.1"},
                          {"port", 9},
                          {"tftp_port", 0},
                          {"username", "root"},
                          {"password", ""},
                          {"timeout", 1000}}}};
    // The two models differ in what they offer: korvan-a16 has 1.0 with one file and 2.0 with
    // three, korvan-b8 has just 1.0. A test can therefore tell from the selected version which
    // model's packages are in use.
    return {{"toolname", "Test"},
            {"autoconnect", {usb}},
            {"devices",
             {{"korvan-a16",
               {{"connections", {cli, dante}},
                {"firmware", {{"1.0", package("1.0")}, {"2.0", package("2.0", 3)}}}}},
              {"korvan-b8", {{"connections", {cli}}, {"firmware", {{"1.0", package("1.0")}}}}}}}};
}

// The default firmware 1.5 lies between the catalog's two versions, so choosing 2.0 gives a Newer
// verdict and choosing 1.0 a Downgrade. Tests that keep several devices alive at once give each
// its own base location.
KorvanDeviceOptions device(const std::string& model, uint32_t base = 0x2100,
                           json fpga = {{"hw", "1"}, {"fw", "1.5"}}) {
    KorvanDeviceOptions options;
    options.cli.id_record = {{"model", model}, {"fpga", std::move(fpga)}};
    options.base_location = base;
    return options;
}

// One session serves a whole test, also across the cases of a table, so each case starts from what
// the last one left behind. Tables therefore choose a device or set the session's state anew for
// every case, and clear the list of asked questions wherever they compare it.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        // The Dante module's check goes to 127.0.0.1, inside the private network only.
        KORVAN_REQUIRE_NETNS();
        // The catalog goes into the repo directly as a json value, because the session itself is
        // constructed from an empty object. Without this step the session would know neither a
        // connection to probe nor a model.
        m_session.repo().load(m_session.client(), catalog(), 2, true);
    }

    // The only device found.
    json found() {
        // The count is checked with EXPECT because gtest's ASSERT macros need a function that
        // returns void. When nothing is found the caller gets a null json instead of an access
        // past the end of the array, and the test goes on with the failure already recorded.
        const json devices = m_session.find_devices();
        EXPECT_EQ(devices.size(), 1u) << devices.dump();
        return devices.empty() ? json() : devices[0];
    }

    // Questions answered in turn by `answers` (the last one repeated);
    // what was asked lands in `asked`.
    Questions answering(std::vector<Answer> answers) {
        // The answer is picked by how many questions the fixture has recorded so far, so each
        // callback must push to the list before it calls next(). With {Retry, Ignore} the first
        // question gives index 0, the second index 1, and a third min(2, 1) = 1, Ignore again. The
        // answers must not be empty, and entries left in the list from before shift the start. The
        // list of answers is copied into the lambdas, but the fixture is held by pointer.
        Questions questions;
        auto next = [this, answers] {
            const std::size_t at = std::min(asked.size() - 1, answers.size() - 1);
            return answers[at];
        };
        questions.unidentified = [this, next] {
            asked.push_back("unidentified");
            return next();
        };
        // The text of the question is recorded along with its kind, so a test can check which
        // connections were named as well as how often the user was asked.
        questions.missing_connections = [this, next](const std::string& missing) {
            asked.push_back("missing:" + missing);
            return next();
        };
        return questions;
    }

    // The cache directory is declared before the session because members are constructed in this
    // order and the session takes its path. Destruction runs in reverse, so the directory outlives
    // the session that uses it.
    TempDir m_cache{"session-cache"};
    UpdateSession m_session{"{}", m_cache.path()};
    std::vector<std::string> asked;
};

// Which merge of one model's records a rack file would resolve: one USB
// device beside modules on their own, and nothing else (two USB devices stay
// two whatever a rack file says).
TEST_F(Session, OneUsbDeviceBesideUnpairedModulesAsksForARackFile) {
    // An empty pairing leaves the "module" key out altogether, which stands for a USB device that
    // says nothing about a module, as opposed to one paired with a module elsewhere.
    auto usb = [](const std::string& pairing) {
        json record = {{"model", "korvan-b8"},
                       {"connections", {{{"id", "uart-cli"}, {"status", "ok"}}}}};
        if (!pairing.empty())
            record["module"] = {{"pairing", pairing}};
        return record;
    };
    // The number makes host name and address distinct, so modules 2 and 3 remain two different
    // devices after the merge although they share a model.
    auto module = [](int k) {
        const std::string host = "korvan-b8-" + std::to_string(k) + ".local";
        return json{{"model", "korvan-b8"},
                    {"connections",
                     {{{"id", "net-discovery"},
                       {"status", "ok"},
                       {"params", {{"hostname", host}, {"ip", "127.0.0." + std::to_string(k)}}}}}},
                    {"module", {{"pairing", "none"}, {"host", host}}}};
    };
    const struct {
        const char* name;
        json devices;
        Choice choice;
    } cases[] = {
        {"one USB device, two modules",
         {usb("elsewhere"), module(2), module(3)},
         Choice::ModulesUnpaired},
        {"one USB device, three modules",
         {usb("elsewhere"), module(2), module(3), module(4)},
         Choice::ModulesUnpaired},
        {"two USB devices, one module",
         {usb("elsewhere"), usb("elsewhere"), module(2)},
         Choice::Ambiguous},
        {"two USB devices, no module", {usb(""), usb("")}, Choice::Ambiguous},
        {"two modules, no USB device", {module(2), module(3)}, Choice::Ambiguous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All records in a case carry the same model, so the view has one entry whatever their
        // number. The choice below then has to work out from the merged connections and modules
        // how many devices it stands for.
        const json view = UpdateSession::by_model(c.devices);
        ASSERT_EQ(view.size(), 1u) << view.dump();
        // The same record goes through both entry points: try_choose() tells the cases apart by
        // its result, choose() returns just false and puts the difference into the text. The text
        // must mention a rack file exactly when one would help.
        EXPECT_EQ(m_session.try_choose(view["korvan-b8"], answering({Answer::Ignore})), c.choice);
        std::string why;
        EXPECT_FALSE(m_session.choose(view["korvan-b8"], answering({Answer::Ignore}), &why));
        EXPECT_NE(why.find(c.choice == Choice::ModulesUnpaired ? "rack file" : "single device"),
                  std::string::npos)
            << why;
    }
    // Both refusals come before any question, so the Ignore prepared above is never used. A user
    // must not be able to wave an ambiguous choice through.
    EXPECT_TRUE(asked.empty());
}

TEST_F(Session, TheDeviceListAndItsViewByModel) {
    KorvanDevice a16(device("korvan-a16", 0x2100));
    KorvanDevice b8(device("korvan-b8", 0x3100));
    std::vector<std::string> steps;
    // The callback has to run the work itself, since the session leaves it to the caller where and
    // how a slow step is carried out. A callback that just noted the step would leave the probe
    // undone.
    const json devices = m_session.find_devices([&](const SlowStep& step, const auto& work) {
        EXPECT_EQ(step.kind, SlowStep::Kind::Probe);
        steps.push_back(step.text);
        work();
    });
    // There is one step for two devices, because a step belongs to an autoconnect entry of the
    // catalog and not to a device it finds.
    EXPECT_EQ(steps, std::vector<std::string>{"Looking for USB devices..."});
    ASSERT_EQ(devices.size(), 2u) << devices.dump();
    std::set<std::string> models;
    for (const json& record : devices) {
        models.insert(record["model"].get<std::string>());
        EXPECT_TRUE(record.contains("connections"));
    }
    EXPECT_EQ(models, (std::set<std::string>{"korvan-a16", "korvan-b8"}));
    const json view = UpdateSession::by_model(devices);
    EXPECT_EQ(view.size(), 2u);
    for (const json& record : devices)
        EXPECT_EQ(view[record["model"].get<std::string>()], record);

    // Two of one model are one entry, with both devices' connections: a
    // choice the session refuses as ambiguous.
    KorvanDevice second_b8(device("korvan-b8", 0x4100));
    // The first two devices are still alive here, so this search sees three: one korvan-a16 and
    // two korvan-b8. The list is fetched again because the earlier one was taken before the third
    // device existed.
    const json both = UpdateSession::by_model(m_session.find_devices());
    ASSERT_TRUE(both.contains("korvan-b8"));
    EXPECT_EQ(m_session.try_choose(both["korvan-b8"], answering({Answer::Ignore})),
              Choice::Ambiguous);
    EXPECT_TRUE(asked.empty());

    // An abandoned probe leaves, and nothing is found.
    EXPECT_THROW(m_session.find_devices([](const SlowStep&, const auto& work) {
        // The exception is thrown after the work is done, so even a finished probe counts as
        // abandoned, and it must pass through find_devices() to the caller unchanged.
        work();
        throw korvan::update::StepAbandoned{};
    }),
                 korvan::update::StepAbandoned);
}

TEST_F(Session, ChoosingADeviceAndTheQuestionsOnTheWay) {
    struct Case {
        const char* name;
        KorvanDeviceOptions options;
        std::vector<Answer> answers;
        Choice choice;
        std::vector<std::string> asked;
        // An empty string means that no version is chosen. The checks below test this with
        // *c.selected, which is the terminating zero for "" and so reads as false.
        const char* selected;      // the version chosen
        const char* dante_status;  // "" when the model needs no Dante module
    };
    // The silent variant keeps its id record in the options but is expected to be listed without
    // being identified. Ignoring that question still gives Chosen, with no version, no rows and no
    // verdict.
    KorvanDeviceOptions silent = device("korvan-a16");
    silent.cli.variant = CliVariant::silent;
    const Case cases[] = {
        {"all established", device("korvan-b8"), {Answer::Cancel}, Choice::Chosen, {}, "1.0", ""},
        {"missing, ignored",
         device("korvan-a16"),
         {Answer::Ignore},
         Choice::Chosen,
         {"missing:\n- Dante"},
         "2.0",
         "ignored"},
        {"missing, cancelled",
         device("korvan-a16"),
         {Answer::Cancel},
         Choice::Cancelled,
         {"missing:\n- Dante"},
         "",
         "failed"},
        {"missing, retried",
         device("korvan-a16"),
         {Answer::Retry},
         Choice::Retry,
         {"missing:\n- Dante"},
         "",
         "failed"},
        {"unidentified, ignored",
         silent,
         {Answer::Ignore},
         Choice::Chosen,
         {"unidentified"},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        // The device lives for one pass of the loop. It has to be gone before the next case
        // creates its own, since found() expects exactly one device.
        KorvanDevice lab(c.options);
        std::vector<std::string> checks;
        Questions questions = answering(c.answers);
        // The wait callback is added to the prepared questions to record which connections are
        // checked. It must call work() itself, or the check would not take place.
        questions.wait = [&](const SlowStep& step, const std::function<void()>& work) {
            EXPECT_EQ(step.kind, SlowStep::Kind::Check);
            checks.push_back(step.text);
            work();
        };
        const json record = found();
        EXPECT_EQ(m_session.try_choose(record, questions), c.choice);
        EXPECT_EQ(asked, c.asked);
        // What discovery found established is not checked again.
        EXPECT_EQ(checks,
                  *c.dante_status ? std::vector<std::string>{"Dante"} : std::vector<std::string>{});
        // A cancelled or retried choice has no selection to compare. For these two cases the
        // non-empty dante_status serves to say that a check of the Dante connection was expected.
        if (c.choice != Choice::Chosen)
            continue;
        EXPECT_EQ(m_session.selected_version(), c.selected);
        EXPECT_EQ(m_session.latest(), c.selected);
        EXPECT_FALSE(m_session.model_overridden());
        if (*c.dante_status) {
            EXPECT_EQ(connection_status(m_session.device()["connections"], "telnet-danteflash"),
                      c.dante_status);
        }
        // The chosen package is also copied into the device record under "install", which is where
        // the download and the run take their components from. Without a version that key has to
        // be absent.
        if (*c.selected) {
            EXPECT_EQ(connection_status(m_session.device()["connections"], "uart-cli"), "ok");
            EXPECT_EQ(m_session.device()["install"], m_session.packages()[c.selected]);
        } else {
            EXPECT_FALSE(m_session.device().contains("install"));
            EXPECT_TRUE(m_session.rows().empty());
            EXPECT_EQ(m_session.verdict().kind, Verdict::Kind::None);
        }
    }

    // choose() retries the checks itself and asks again.
    asked.clear();
    // Here choose() loops by itself: the first question gets Retry, so the checks run again and
    // fail again, and the second gets Ignore, which ends the loop with success. try_choose() would
    // instead have returned Retry to its caller.
    KorvanDevice lab(device("korvan-a16"));
    EXPECT_TRUE(m_session.choose(found(), answering({Answer::Retry, Answer::Ignore})));
    EXPECT_EQ(asked, (std::vector<std::string>{"missing:\n- Dante", "missing:\n- Dante"}));
    std::string why;
    // The list of questions is not cleared before this call, which does no harm because a single
    // answer is repeated at every position.
    EXPECT_FALSE(m_session.choose(found(), answering({Answer::Cancel}), &why));
    EXPECT_EQ(why, "cancelled");

    // A check the user abandons is a Cancel.
    Questions abandoning = answering({Answer::Ignore});
    // The prepared answer is Ignore, so a result of Cancelled can come from the abandoned check
    // alone and not from a question.
    abandoning.wait = [](const SlowStep&, const std::function<void()>& work) {
        work();
        throw korvan::update::StepAbandoned{};
    };
    EXPECT_EQ(m_session.try_choose(found(), abandoning), Choice::Cancelled);
}

TEST_F(Session, TheRowsOfThePackageAndTheVerdictTheirSelectionGives) {
    KorvanDevice lab(device("korvan-a16"));
    ASSERT_EQ(m_session.try_choose(found(), answering({Answer::Ignore})), Choice::Chosen);
    const std::vector<ComponentRow>& rows = m_session.rows();
    ASSERT_EQ(rows.size(), 3u);
    struct Expected {
        const char* description;
        const char* file;
        const char* connection;
        bool selected;
    };
    const Expected expected[] = {{"Part 0", "part0-2.0.bin", "ok", true},
                                 {"Part 1", "part1-2.0.bin", "ignored", false},
                                 {"Part 2", "part2-2.0.bin", "ok", true}};
    // Part 1 is the entry that goes through the Dante module, whose connection was ignored on the
    // way here. Its row therefore starts unselected, while the two on the working USB line start
    // selected.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].key, "fpga");
        EXPECT_EQ(rows[i].description, expected[i].description);
        EXPECT_EQ(rows[i].file, expected[i].file);
        EXPECT_EQ(rows[i].url, std::string("https://files.example/fw/") + expected[i].file);
        EXPECT_EQ(rows[i].digests, "MD5");
        EXPECT_EQ(rows[i].current, "1.5");
        EXPECT_EQ(rows[i].version, "2.0");
        EXPECT_EQ(rows[i].connection, expected[i].connection);
        EXPECT_EQ(rows[i].selected, expected[i].selected);
    }
    // The ignored connection leaves a component out: the user confirms that.
    EXPECT_EQ(m_session.verdict().kind, Verdict::Kind::Incomplete);
    EXPECT_TRUE(m_session.verdict().needs_confirmation);
    // Selecting the row by hand is accepted in spite of its ignored connection. The package is
    // then complete, and 2.0 against the installed 1.5 gives Newer. Index 3 is one past the last
    // row and throws.
    m_session.select(1, true);
    EXPECT_EQ(m_session.verdict().kind, Verdict::Kind::Newer);
    EXPECT_FALSE(m_session.verdict().needs_confirmation);
    EXPECT_THROW(m_session.select(3, true), std::out_of_range);

    // Another version starts its rows afresh.
    m_session.select_version("1.0");
    // Version 1.0 has a single file, so the selection made for three rows cannot carry over. The
    // installed 1.5 is higher than 1.0, hence the Downgrade.
    ASSERT_EQ(m_session.rows().size(), 1u);
    EXPECT_EQ(m_session.verdict().kind, Verdict::Kind::Downgrade);
    EXPECT_THROW(m_session.select_version("9.9"), std::invalid_argument);
}

TEST_F(Session, ModelOverride) {
    struct Case {
        const char* name;
        json fpga;  // what the device reports of its FPGA
        std::string model;
        // A component missing from this map, or mapped to an empty string, takes the revision the
        // device reported. If the device reported none either, the override fails with
        // MissingRevision.
        std::map<std::string, std::string> hw;
        std::optional<ModelOverrideError::Reason> error;
        bool overridden;
        const char* selected;
        const char* fpga_hw;  // after the override
    };
    using Reason = ModelOverrideError::Reason;
    const Case cases[] = {
        {"unknown model",
         {{"hw", "1"}, {"fw", "1.5"}},
         "korvan-x",
         {},
         Reason::UnknownModel,
         false,
         "1.0",
         "1"},
        {"the revision from the detected device",
         {{"hw", "1"}, {"fw", "1.5"}},
         "korvan-a16",
         {},
         std::nullopt,
         true,
         "2.0",
         "1"},
        {"the same model and revision",
         {{"hw", "1"}, {"fw", "1.5"}},
         "korvan-b8",
         {{"fpga", ""}},
         std::nullopt,
         false,
         "1.0",
         "1"},
        {"a revision the device did not report",
         {{"fw", "1.5"}},
         "korvan-b8",
         {},
         Reason::MissingRevision,
         false,
         "1.0",
         ""},
        {"a revision no package fits",
         {{"hw", "1"}, {"fw", "1.5"}},
         "korvan-b8",
         {{"fpga", "0"}},
         std::nullopt,
         true,
         "",
         "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KorvanDevice lab(device("korvan-b8", 0x2100, c.fpga));
        ASSERT_EQ(m_session.try_choose(found(), answering({Answer::Ignore})), Choice::Chosen);
        // The revisions are asked for a model other than the detected one, yet the values come
        // from the device. A component without a reported revision still has its key, with an
        // empty value, so at() does not throw.
        EXPECT_EQ(m_session.hardware_revisions("korvan-a16").at("fpga"),
                  c.fpga.value("hw", std::string()));
        if (c.error) {
            // The error is caught by hand because its reason, model and key are all compared,
            // which EXPECT_THROW cannot do. The key names the component whose revision is missing
            // and stays empty for an unknown model.
            try {
                m_session.override_model(c.model, c.hw);
                ADD_FAILURE() << "no error";
            } catch (const ModelOverrideError& e) {
                EXPECT_EQ(e.reason(), *c.error);
                EXPECT_EQ(e.model(), c.model);
                EXPECT_EQ(e.key(), *c.error == Reason::MissingRevision ? "fpga" : "");
            }
            // Nothing changed.
            EXPECT_EQ(m_session.device()["model"], "korvan-b8");
        } else {
            m_session.override_model(c.model, c.hw);
            EXPECT_EQ(m_session.device()["model"], c.model);
        }
        // An override counts by its effect: the detected model with the detected revision is none,
        // while the same model with revision "0" instead of "1" is one.
        EXPECT_EQ(m_session.model_overridden(), c.overridden);
        EXPECT_EQ(m_session.selected_version(), c.selected);
        EXPECT_EQ(m_session.device().value("fpga", json::object()).value("hw", std::string()),
                  c.fpga_hw);
        // Revision "0" is below every package's minimum of 1, so that override succeeds but leaves
        // no version and no rows. Where a version does fit an overridden device, the verdict is
        // Incompatible.
        EXPECT_EQ(m_session.rows().empty(), !*c.selected);
        if (c.overridden && *c.selected) {
            EXPECT_EQ(m_session.verdict().kind, Verdict::Kind::Incompatible);
        }
    }

    // With questions the re-check asks; Retry checks again.
    KorvanDevice lab(device("korvan-b8"));
    ASSERT_EQ(m_session.try_choose(found(), answering({Answer::Ignore})), Choice::Chosen);
    asked.clear();
    const Questions questions = answering({Answer::Retry, Answer::Cancel});
    m_session.override_model("korvan-a16", {}, &questions);
    EXPECT_EQ(asked, (std::vector<std::string>{"missing:\n- Dante", "missing:\n- Dante"}));
    // The packages are the new model's, whatever the answer.
    EXPECT_EQ(m_session.selected_version(), "2.0");
}

// The run through the dummy flasher, which programs nothing and takes
// about 6 s for a component; the entries as the download leaves them.
TEST_F(Session, TheRunAndWhatEndsIt) {
    // The entry already carries "update" and "local_path", which a download would have added. The
    // path need not exist because the dummy flasher is chosen by "method". The version is what the
    // device must report afterwards.
    auto entry = [](const std::string& description, const std::string& connection) {
        return json{{"update", true},
                    {"local_path", "/nonexistent/image.bin"},
                    {"description", description},
                    {"connection", connection},
                    {"version", "2.0"},
                    {"method", "dummyflasher"}};
    };
    // The device as it identifies itself after the run: its components at
    // the version programmed, or still at the old one.
    const json at_new = {{"model", "korvan-b8"}, {"a", {{"fw", "2.0"}}}, {"b", {{"fw", "2.0"}}}};
    const json at_old = {{"model", "korvan-b8"}, {"a", {{"fw", "1.0"}}}, {"b", {{"fw", "1.0"}}}};
    struct Case {
        const char* name;
        json components;
        bool cancel;  // at the first report
        std::vector<ComponentOutcome> outcomes;
        const char* error;
        json after;  // the device identified again after the run
    };
    json unselected = entry("A", "uart-cli");
    unselected["update"] = false;
    const Case cases[] = {
        {"programmed",
         {{"a", {entry("A", "uart-cli")}}},
         false,
         {ComponentOutcome::Updated},
         "",
         at_new},
        {"programmed, but the device still reports the old version",
         {{"a", {entry("A", "uart-cli")}}},
         false,
         {ComponentOutcome::Failed},
         "The A still reports 1.0 after 2.0 was programmed",
         at_old},
        {"programmed, but the device is not found again",
         {{"a", {entry("A", "uart-cli")}}},
         false,
         {ComponentOutcome::Unconfirmed},
         "could not be identified after the update",
         nullptr},
        {"cancelled",
         {{"a", {entry("A", "uart-cli")}}, {"b", {entry("B", "uart-cli")}}},
         true,
         {ComponentOutcome::Cancelled, ComponentOutcome::Skipped},
         "",
         at_old},
        {"no connection",
         {{"a", {entry("A", "nowhere")}}, {"b", {entry("B", "uart-cli")}}},
         false,
         {ComponentOutcome::Failed, ComponentOutcome::Skipped},
         "No device connection found for nowhere",
         at_old},
        {"nothing selected", {{"a", {unselected}}}, false, {}, "", at_old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device record is written directly, without discovery or a choice, so each case
        // controls exactly what the run sees. Its single connection is "uart-cli", which is why an
        // entry asking for "nowhere" fails before anything is programmed.
        m_session.state().device = {
            {"connections", json::array({{{"id", "uart-cli"}, {"params", json::object()}}})},
            {"a", {{"fw", "1.0"}}},
            {"b", {{"fw", "1.0"}}},
            {"install", {{"components", c.components}}}};
        // The answer after the run is canned: a null value stands for a device that is not found
        // again. The lambda holds the case by reference, so it must not be called once the table
        // is gone; each pass replaces it.
        m_session.set_identify([&c](const json&) { return c.after; });
        bool cancelled = false;
        Events events;
        events.progress = [&](std::size_t, const korvan::update::ProgressRecord&) {
            // Progress is reported repeatedly, and the flag makes sure that the cancel is asked
            // once, at the first report.
            if (c.cancel && !cancelled) {
                cancelled = true;
                EXPECT_FALSE(m_session.cancel().deferred);
            }
        };
        std::string error;
        const korvan::update::RunOutcome outcome = m_session.run(events, &error);
        ASSERT_EQ(outcome.size(), c.outcomes.size());
        for (std::size_t i = 0; i < outcome.size(); ++i)
            EXPECT_EQ(outcome.outcome(i), c.outcomes[i]) << i;
        // Searching for an empty string always succeeds, so for cases without an error this line
        // proves nothing. The next one does, by requiring the text to be empty exactly when none
        // is expected.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.empty(), !*c.error);
        // Comparing with a list of one Updated also covers the run with nothing selected: its list
        // is empty, so it is not a success although nothing failed.
        EXPECT_EQ(outcome.all_updated(), c.outcomes == std::vector{ComponentOutcome::Updated});
        // One rule ends the run for both faces.
        EXPECT_EQ(m_session.run_result() == korvan::update::RunResult::Updated,
                  c.outcomes == std::vector{ComponentOutcome::Updated});
        // The flasher must be let go on every ending, including a cancel, a failed start and an
        // unconfirmed result.
        EXPECT_FALSE(m_session.holds_flasher());
    }
}

TEST(UpdateSessionDownload, ACancelStopsOneDownloadAndIsThenUsedUp) {
    KORVAN_REQUIRE_NETNS();
    TempDir served("session-served");
    TempDir cache("session-cache");
    {
        // The inner block closes the stream, and with it flushes the 8000 bytes, before md5_file()
        // reads the file and the server delivers it.
        std::ofstream file(served.path() / "fpga.bin", std::ios::binary);
        file << std::string(8000, 'x');
    }
    HttpServer server(served.path());
    UpdateSession session("{}", cache.path());
    // The package has to be in the session's state before select_version(), which throws for a
    // version it does not know. The digest is always taken from the file itself, so the slow and
    // the plain path describe the same content.
    auto use = [&](const std::string& path) {
        const json install = {
            {"components",
             {{"fpga", json::array({{{"description", "FPGA"},
                                     {"file", server.url(path)},
                                     {"md5", md5_file(served.path() / "fpga.bin")}}})}}}};
        session.state().packages = {{"1.0", install}};
        session.select_version("1.0");
    };

    // At 1 KB/s: cancelled from the progress report, as the wizard's dialog does.
    use("/slow/fpga.bin");
    // At 1 KB/s the 8000 bytes take about eight seconds, which leaves time for a report while the
    // transfer is still running. Each report asks for a cancel again, and none of these requests
    // may reach the next download.
    int reports = 0;
    Events events;
    events.download = [&](const DownloadJob::Snapshot&) {
        ++reports;
        EXPECT_FALSE(session.cancel().deferred);
    };
    EXPECT_THROW(session.download(events), TransferCancelled);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(session.rows().at(0).verified, "") << "a file not fetched was checked by nothing";

    // Used up: the next download fetches and verifies the file.
    use("/fpga.bin");
    // The result counts the components taken: 1 here, and 0 further down once the row is
    // deselected.
    EXPECT_EQ(session.download({}), 1);
    EXPECT_TRUE(session.device()["install"]["components"]["fpga"][0].contains("local_path"));
    // The row says which of the catalog's digests checked it.
    EXPECT_EQ(session.rows().at(0).verified, "MD5");

    // A cancel with nothing under way stops the next download before it
    // starts, and only that one.
    EXPECT_FALSE(session.cancel().deferred);
    // The first call uses up the waiting cancel and throws, and the second one runs normally, so a
    // cancel is remembered for one download and no longer.
    EXPECT_THROW(session.download({}), TransferCancelled);
    EXPECT_EQ(session.download({}), 1);

    // A component left out is not fetched.
    session.select(0, false);
    EXPECT_EQ(session.download({}), 0);
    // The deselected row is written into the install record as "update": false, which makes the
    // run skip the component as well. Its earlier verification is dropped too, since this download
    // checked nothing.
    EXPECT_EQ(session.device()["install"]["components"]["fpga"][0]["update"], false);
    EXPECT_EQ(session.rows().at(0).verified, "");
    // A version chosen afresh has nothing checked yet.
    session.select(0, true);
    EXPECT_EQ(session.download({}), 1);
    // Choosing the version that is already selected still rebuilds the rows, so the "MD5" from the
    // download just before is gone.
    session.select_version("1.0");
    EXPECT_EQ(session.rows().at(0).verified, "");
}

// Both faces get the same report from the core: each document left out and
// the device models left, whether they load at once or on a worker.
TEST(UpdateSessionCatalog, TheReportNamesEachDocumentLeftOutAndTheModelsLeft) {
    TempDir served("session-catalog");
    // The models are written as B before A, while the report is expected to list them in sorted
    // order.
    const std::string good =
        path_to_file_url(served.write("good.json", R"({"devices": {"B": {}, "A": {}}})"));
    // This document is valid JSON without any devices. It is not counted as left out, and it leads
    // to a different summary than a document that could not be read.
    const std::string empty = path_to_file_url(served.write("empty.json", R"({"pages": []})"));
    const std::string broken = path_to_file_url(served.write("broken.json", "{\"devices\": {"));
    const struct {
        std::vector<std::string> includes;
        std::vector<std::string> left_out;
        std::vector<std::string> models;
        std::string summary;
    } cases[] = {
        {{good, broken},
         {broken},
         {"A", "B"},
         "The device models of the other documents can still be used."},
        {{broken}, {broken}, {}, "No device model is left, so no device can be updated."},
        {{empty}, {}, {}, "The catalog lists no device model, so no device can be updated."},
        {{good}, {}, {"A", "B"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.includes).dump());
        UpdateSession session(json{{"#include", c.includes}}.dump(), served.path());
        // The same session loads its catalog twice, first directly and then on a worker. The
        // second report must equal the first, so failures and models from an earlier load must not
        // add up.
        for (const bool on_worker : {false, true}) {
            const CatalogReport report =
                on_worker ? session.start_catalog_load()->result() : session.load_catalog();
            std::vector<std::string> left_out;
            for (const auto& failure : report.failed) {
                left_out.push_back(failure.url);
                EXPECT_EQ(failure.kind, json_utils::IncludeFailure::Kind::Parse);
                EXPECT_EQ(failure.line, 1u);
            }
            EXPECT_EQ(left_out, c.left_out);
            EXPECT_EQ(report.models, c.models);
            EXPECT_EQ(report.models_left(), !c.models.empty());
            EXPECT_EQ(catalog_report_summary(report), c.summary);
        }
    }
}

}  // namespace
