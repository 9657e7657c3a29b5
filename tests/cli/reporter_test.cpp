// How the reporter shows the command line's events in each style: which
// progress reports it prints, where a bar ends, which stream a message takes,
// and that the JSON lines keep to the events' schema file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"
#include "cli/reporter.h"
#include "cli/table.h"

namespace {

using korvan::cli::ComponentEnded;
using korvan::cli::ComponentProgress;
using korvan::cli::ComponentStarted;
using korvan::cli::DeviceRef;
using korvan::cli::Error;
using korvan::cli::ErrorCode;
using korvan::cli::Finished;
using korvan::cli::Level;
using korvan::cli::Message;
using korvan::cli::Reporter;
using korvan::cli::RunStarted;
using korvan::cli::Style;
using korvan::update::ProgressRecord;

// A stream whose text the test reads back.
class Captured {
public:
    Captured() : m_file(open_memstream(&m_data, &m_size)) {}
    ~Captured() {
        std::fclose(m_file);
        std::free(m_data);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::FILE* file() { return m_file; }
    std::string text() {
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_file;
};

const DeviceRef kDevice{"loc:00002101", "M", "loc:00002101", "D"};

// The FPGA programmed in thousandths, then verified at once, then ended.
void program_fpga(Reporter& reporter) {
    reporter.show(ComponentStarted{kDevice, {"fpga", "FPGA"}});
    for (std::uint64_t step = 0; step <= 1000; ++step)
        reporter.show(ComponentProgress{
            kDevice,
            {"fpga", "FPGA"},
            ProgressRecord{IFlasher::State::Programming, step, step, 1000, false}});
    reporter.show(
        ComponentProgress{kDevice,
                          {"fpga", "FPGA"},
                          ProgressRecord{IFlasher::State::Verifying, 1000, 1000, 1000, false}});
    reporter.show(
        ComponentEnded{kDevice, {"fpga", "FPGA"}, korvan::update::ComponentOutcome::Updated});
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Reporter, ProgressLinesEveryTenPercentAndEachNewPhase) {
    Captured out;
    Reporter reporter(out.file(), Style::Lines);
    program_fpga(reporter);
    const std::string text = out.text();
    EXPECT_EQ(count(text, "FPGA: Programming"), 11u) << text;
    EXPECT_NE(text.find("updating FPGA of D\nFPGA: Programming 0% (0 of 1000 bytes)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("FPGA: Programming 100% (1000 of 1000 bytes)\n"
                        "FPGA: Verifying 100% (1000 of 1000 bytes)\nFPGA: updated\n"),
              std::string::npos)
        << text;
}

TEST(Reporter, ProgressRecordsEveryPercentAsJson) {
    Captured out;
    Reporter reporter(out.file(), Style::Json);
    program_fpga(reporter);
    int progress = 0;
    std::vector<std::string> steps;
    for (const auto& event : json_lines(out.text())) {
        EXPECT_EQ(event.at("device").at("id"), "loc:00002101");
        if (event["event"] == "progress") {
            ++progress;
            EXPECT_EQ(event["cancellable"], false);
        } else {
            steps.push_back(event.at("step").get<std::string>() + " " +
                            event.value("outcome", "-"));
        }
    }
    EXPECT_EQ(progress, 101 + 1);
    // The start has no outcome; the end carries it.
    EXPECT_EQ(steps, (std::vector<std::string>{"start -", "end updated"}));
}

TEST(Reporter, ABarEndsBeforeTheNextLine) {
    Captured out;
    Reporter reporter(out.file(), Style::Bars);
    program_fpga(reporter);
    const std::string text = out.text();
    // Each phase redraws one line; the next phase and the outcome start on lines of their own.
    EXPECT_EQ(count(text, "\n"), 4u) << text;
    // The phase's last line stays, however many redraws were left out.
    EXPECT_NE(text.find("[########################] 100%  1.0 KB of 1.0 KB\n"), std::string::npos)
        << text;
    // No rate is known within the instant the reports took: none is shown,
    // and no time left.
    EXPECT_EQ(text.find("B/s"), std::string::npos) << text;
    EXPECT_EQ(text.find("left"), std::string::npos) << text;
    EXPECT_NE(text.find("1.0 KB of 1.0 KB\nFPGA: updated\n"), std::string::npos) << text;
}

// A phase that counts no bytes shows its label alone in every style: no
// "0 B of 0 B", no percent, no rate.
TEST(Reporter, APhaseWithoutBytesShowsNoCounts) {
    const ProgressRecord initializing{IFlasher::State::Initializing, 0, 0, 0, true};
    const ProgressRecord checking{IFlasher::State::Checking, 333, 0, 10240, true};
    for (const Style style : {Style::Lines, Style::Bars, Style::Json}) {
        SCOPED_TRACE(static_cast<int>(style));
        Captured out;
        Reporter reporter(out.file(), style);
        reporter.show(ComponentStarted{kDevice, {"stm32", "Controller"}});
        reporter.show(ComponentProgress{kDevice, {"stm32", "Controller"}, initializing});
        reporter.show(ComponentProgress{kDevice, {"stm32", "Controller"}, checking});
        reporter.show(ComponentEnded{
            kDevice, {"stm32", "Controller"}, korvan::update::ComponentOutcome::Updated});
        const std::string text = out.text();
        if (style == Style::Json) {
            std::istringstream lines(text);
            int progress = 0;
            for (std::string line; std::getline(lines, line);) {
                const auto event = nlohmann::json::parse(line);
                if (event["event"] != "progress")
                    continue;
                ++progress;
                for (const char* field :
                     {"percent", "current", "total", "bytes_per_second", "seconds_left"})
                    EXPECT_TRUE(event.at(field).is_null()) << field << " in " << line;
            }
            EXPECT_EQ(progress, 2);
        } else {
            EXPECT_NE(text.find("Initializing"), std::string::npos) << text;
            EXPECT_NE(text.find("Checking"), std::string::npos) << text;
            for (const char* absent : {"%", " B", "bytes", "/s", "left"})
                EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
        }
    }
}

TEST(Reporter, WarningsAndErrorsTakeTheDiagnosticsStreamInText) {
    for (const Style style : {Style::Lines, Style::Json}) {
        Captured out;
        Captured diagnostics;
        Reporter reporter(out.file(), style, diagnostics.file());
        reporter.show(Message{Level::Info, "told"});
        reporter.show(Message{Level::Warning, "careful"});
        reporter.show(Error{ErrorCode::NoFirmware, "broken", kDevice});
        if (style == Style::Lines) {
            EXPECT_EQ(out.text(), "told\n");
            EXPECT_EQ(diagnostics.text(), "careful\nD: broken\n");
        } else {
            // JSON lines stay together on one stream; an error has its code.
            EXPECT_EQ(out.text(),
                      "{\"event\":\"message\",\"level\":\"info\",\"text\":\"told\"}\n"
                      "{\"event\":\"message\",\"level\":\"warning\",\"text\":\"careful\"}\n"
                      "{\"code\":\"no-firmware\",\"device\":{\"id\":\"loc:00002101\","
                      "\"location\":\"loc:00002101\",\"model\":\"M\",\"name\":\"D\"},"
                      "\"event\":\"error\",\"text\":\"broken\"}\n");
            EXPECT_EQ(diagnostics.text(), "");
        }
    }
}

// The summary of several devices tells a device that had nothing to do
// from one that was updated: both end with exit code 0. A network module
// updated as a device of its own is named by its host below the table.
TEST(Reporter, TheSummaryNamesADeviceLeftAlone) {
    Captured out;
    Reporter reporter(out.file(), Style::Lines);
    korvan::cli::RackSummary summary;
    const auto named = [](const char* name) { return DeviceRef{name, "M", "", name}; };
    const auto row = [&](const char* name, int code, const char* error, bool up_to_date,
                         const char* from, const char* to, double seconds) {
        korvan::cli::RackSummary::Row r;
        r.device = named(name);
        r.exit_code = code;
        r.error = error;
        r.up_to_date = up_to_date;
        r.from = from;
        r.to = to;
        r.seconds = seconds;
        return r;
    };
    summary.devices = {
        row("A", 0, "", false, "1.0.0", "1.1.0", 42.4), row("B", 0, "", true, "1.1.0", "1.1.0", 1),
        row("C", 4, "", false, "", "1.1.0", 61), row("D", 1, "broken", false, "", "", 0),
        row("E", 0, "", false, "", "1.1.0", 2)};
    summary.devices[4].module_only = "dante-5.local";
    reporter.show(summary);
    EXPECT_EQ(out.text(),
              "Summary:\n"
              "  DEVICE  VERSION               RESULT                      TIME\n"
              "  A       1.0.0 -> 1.1.0        updated                     0:42\n"
              "  B       1.1.0 -> 1.1.0        up to date, nothing to do   0:01\n"
              "  C       ? -> 1.1.0            cancelled                   1:01\n"
              "  D       -                     failed                      0:00\n"
              "  E       ? -> 1.1.0            updated                     0:02\n"
              "Network module dante-5.local: its USB device is not known, so it was updated "
              "as a device of its own (only what it reaches itself). A rack file (--rack "
              "FILE) pairs it with its USB device.\n");
}

// A Ctrl-C that ends the run from the signal thread and the main thread's
// own ending may both say Finished: the first is the run's only result, and
// nothing follows it.
TEST(Reporter, OneStartOneResultAndNothingAfter) {
    Captured out;
    Reporter reporter(out.file(), Style::Json);
    reporter.show(RunStarted{"korvan-update", "1.2.3", "versions"});
    reporter.show(Finished{korvan::cli::EXIT_CANCELLED});
    reporter.show(Message{Level::Warning, "late"});
    reporter.show(Finished{korvan::cli::EXIT_OK});
    const auto events = json_lines(out.text());
    ASSERT_EQ(events.size(), 2u) << out.text();
    EXPECT_EQ(events[0], nlohmann::json::parse(R"({"event":"start","schema":2,
        "program":"korvan-update","version":"1.2.3","command":"versions"})"));
    EXPECT_EQ(events[1], nlohmann::json::parse(R"({"event":"result","exit_code":4,
        "status":"cancelled","command":"versions"})"));
}

// The schema file names every identifier the program can write, and no other.
TEST(Reporter, TheSchemaListsEveryCodeAndWord) {
    std::ifstream file(KORVAN_EVENTS_SCHEMA);
    const auto schema = nlohmann::json::parse(file);
    const auto& defs = schema.at("$defs");
    std::vector<std::string> codes;
    for (const ErrorCode code : korvan::cli::kAllErrorCodes)
        codes.push_back(korvan::cli::error_code_name(code));
    EXPECT_EQ(defs.at("error").at("properties").at("code").at("enum"), codes);
    std::vector<std::string> statuses;
    std::vector<int> exit_codes;
    for (int code = korvan::cli::EXIT_OK; code <= korvan::cli::EXIT_CANCELLED; ++code) {
        statuses.push_back(korvan::cli::exit_status_name(code));
        exit_codes.push_back(code);
    }
    EXPECT_EQ(defs.at("status").at("enum"), statuses);
    EXPECT_EQ(defs.at("exit_code").at("enum"), exit_codes);
    std::vector<std::string> phases;
    for (int state = 0; state <= static_cast<int>(IFlasher::State::Cancelled); ++state)
        phases.push_back(korvan::cli::state_name(static_cast<IFlasher::State>(state)));
    EXPECT_EQ(defs.at("progress").at("properties").at("phase").at("enum"), phases);
    EXPECT_EQ(defs.at("start").at("properties").at("schema").at("const"),
              korvan::cli::kEventSchema);
}

// The catalog's report is a diagnostic, on the diagnostics stream. A whole
// catalog says nothing.
TEST(Reporter, TheCatalogReportGoesToStandardError) {
    json_utils::IncludeFailure failure;
    failure.url = "file:///c/part.json";
    failure.kind = json_utils::IncludeFailure::Kind::Parse;
    failure.detail = "syntax error";
    failure.line = 2;
    failure.column = 7;
    korvan::update::CatalogReport partial;
    partial.failed = {failure};
    partial.models = {"M"};
    korvan::update::CatalogReport whole;
    whole.models = {"M"};

    Captured out;
    Captured err;
    Reporter reporter(out.file(), Style::Lines, err.file());
    reporter.show(korvan::cli::CatalogLoaded{whole});
    reporter.show(korvan::cli::CatalogLoaded{partial});
    EXPECT_EQ(err.text(),
              "Catalog document left out: file:///c/part.json: not valid JSON at line 2, column "
              "7: syntax error\nThe device models of the other documents can still be used.\n");
    EXPECT_EQ(out.text(), "");
}

}  // namespace

namespace {

// The column where `header` starts in the table's first line.
std::size_t column_of(const std::string& header_line, const std::string& header) {
    return header_line.find(header);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

// history's table: every value starts under its header, however wide the
// values or the header (COMPONENT is wider than any component key), and an
// attempt that never ended has no time of its own.
TEST(Reporter, HistoryValuesStandUnderTheirHeaders) {
    Captured out;
    Reporter reporter(out.file(), Style::Lines);
    korvan::update::JournalAttempt done;
    done.started = "2027-01-03T10:00:00Z";
    done.model = "Korvan Lab KL-1 with a long name";
    done.serial = "FT5KORV1A";
    done.location = "loc:00002101";
    done.component = "fpga";
    done.installed = "1.0.0";
    done.target = "1.1.0";
    done.result = "updated";
    done.duration_ms = 8600;
    korvan::update::JournalAttempt cut_off = done;
    cut_off.component = "stm32";
    cut_off.installed = "";
    cut_off.result = "interrupted";
    cut_off.duration_ms = 0;
    reporter.show(korvan::cli::HistoryListed{{done, cut_off}});
    const std::vector<std::string> lines = lines_of(out.text());
    ASSERT_EQ(lines.size(), 3u) << out.text();
    const struct {
        const char* header;
        const char* first;   // the finished attempt's value
        const char* second;  // the interrupted one's
    } columns[] = {
        {"STARTED (UTC)", "2027-01-03T10:00:00Z", "2027-01-03T10:00:00Z"},
        {"MODEL", "Korvan Lab KL-1 with a long name", "Korvan Lab KL-1 with a long name"},
        {"SERIAL", "FT5KORV1A", "FT5KORV1A"},
        {"LOCATION", "loc:00002101", "loc:00002101"},
        {"COMPONENT", "fpga", "stm32"},
        {"VERSION", "1.0.0 -> 1.1.0", "- -> 1.1.0"},
        {"RESULT", "updated", "interrupted"},
        {"TIME", "8.6s", "-"},
    };
    for (const auto& column : columns) {
        SCOPED_TRACE(column.header);
        const std::size_t at = column_of(lines[0], column.header);
        ASSERT_NE(at, std::string::npos) << lines[0];
        EXPECT_EQ(lines[1].compare(at, std::string(column.first).size(), column.first), 0)
            << lines[0] << "\n"
            << lines[1];
        EXPECT_EQ(lines[2].compare(at, std::string(column.second).size(), column.second), 0)
            << lines[0] << "\n"
            << lines[2];
        if (at > 0) {
            EXPECT_EQ(lines[1][at - 1], ' ');
        }
    }
    EXPECT_EQ(out.text().find("0.0s"), std::string::npos) << out.text();
}

// A table counts characters, not bytes: a translated header with an umlaut
// keeps the columns in line.
TEST(Reporter, TableColumnsCountCharacters) {
    korvan::cli::Table table({"GER\u00c4T", "ERGEBNIS"});
    table.add({"A", "aktualisiert"});
    table.add({"B\u00e4r-Ger\u00e4t", "fehlgeschlagen"});
    const std::vector<std::string> lines = table.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GER\u00c4T      ERGEBNIS");
    EXPECT_EQ(lines[1], "A          aktualisiert");
    EXPECT_EQ(lines[2], "B\u00e4r-Ger\u00e4t  fehlgeschlagen");
}

// What a device or the catalog leaves empty reads "unknown", never a blank.
TEST(Reporter, EmptyValuesReadUnknown) {
    Captured out;
    Reporter reporter(out.file(), Style::Lines);
    nlohmann::json details = {
        {"components",
         {{"fpga", {{"fw", ""}, {"hw", 1}}}, {"stm32", {{"fw", "1.0.0"}, {"hw", ""}}}}},
        {"connections", nlohmann::json::array()}};
    reporter.show(korvan::cli::DeviceListed{0, kDevice, details, {}});
    korvan::cli::VersionsListed versions;
    versions.device = kDevice;
    versions.verdict = {korvan::update::Verdict::Kind::None, "No firmware available", false};
    korvan::update::ComponentRow row;
    row.key = "fpga";
    row.description = "FPGA";
    row.version = "1.1.0";
    row.connection = "ok";
    versions.rows = {row};
    reporter.show(versions);
    const std::string text = out.text();
    for (const char* expected :
         {"   fpga: firmware unknown, hardware 1\n", "   stm32: firmware 1.0.0, hardware unknown\n",
          "   installed: unknown\n", "   available: none\n", "   No firmware available\n",
          "     FPGA: unknown -> 1.1.0\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    for (const char* blank : {"firmware ,", "hardware \n", "update to :", ": ->"})
        EXPECT_EQ(text.find(blank), std::string::npos) << blank << " in\n" << text;
}
