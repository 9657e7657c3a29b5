// How the reporter shows the command line's events in each style: which
// progress reports it prints, where a bar ends, which stream a message takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/reporter.h"

namespace {

using korvan::cli::ComponentEnded;
using korvan::cli::ComponentProgress;
using korvan::cli::ComponentStarted;
using korvan::cli::Level;
using korvan::cli::Message;
using korvan::cli::Reporter;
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

// The FPGA programmed in thousandths, then verified at once, then ended.
void program_fpga(Reporter& reporter) {
    reporter.show(ComponentStarted{"D", "FPGA"});
    for (std::uint64_t step = 0; step <= 1000; ++step)
        reporter.show(ComponentProgress{
            "D", "FPGA", ProgressRecord{IFlasher::State::Programming, step, step, 1000, false}});
    reporter.show(ComponentProgress{
        "D", "FPGA", ProgressRecord{IFlasher::State::Verifying, 1000, 1000, 1000, false}});
    reporter.show(ComponentEnded{"D", "FPGA", korvan::update::ComponentOutcome::Updated});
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
    std::istringstream lines(out.text());
    int progress = 0;
    std::vector<std::string> statuses;
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event["event"] == "progress") {
            ++progress;
            EXPECT_EQ(event["cancellable"], false);
        } else {
            statuses.push_back(event.at("status").get<std::string>());
        }
    }
    EXPECT_EQ(progress, 101 + 1);
    EXPECT_EQ(statuses, (std::vector<std::string>{"started", "updated"}));
}

TEST(Reporter, ABarEndsBeforeTheNextLine) {
    Captured out;
    Reporter reporter(out.file(), Style::Bars);
    program_fpga(reporter);
    const std::string text = out.text();
    // Each phase redraws one line; the next phase and the outcome start on lines of their own.
    EXPECT_EQ(count(text, "\n"), 4u) << text;
    EXPECT_NE(text.find("[########################] 100%"), std::string::npos) << text;
    EXPECT_NE(text.find(" left\nFPGA: updated\n"), std::string::npos) << text;
}

TEST(Reporter, WarningsAndErrorsTakeTheDiagnosticsStreamInText) {
    for (const Style style : {Style::Lines, Style::Json}) {
        Captured out;
        Captured diagnostics;
        Reporter reporter(out.file(), style, diagnostics.file());
        reporter.show(Message{Level::Info, "told"});
        reporter.show(Message{Level::Warning, "careful"});
        reporter.show(Message{Level::Error, "broken"});
        if (style == Style::Lines) {
            EXPECT_EQ(out.text(), "told\n");
            EXPECT_EQ(diagnostics.text(), "careful\nbroken\n");
        } else {
            // JSON lines stay together on one stream, each with its level.
            EXPECT_EQ(out.text(),
                      "{\"event\":\"message\",\"level\":\"info\",\"text\":\"told\"}\n"
                      "{\"event\":\"message\",\"level\":\"warning\",\"text\":\"careful\"}\n"
                      "{\"event\":\"message\",\"level\":\"error\",\"text\":\"broken\"}\n");
            EXPECT_EQ(diagnostics.text(), "");
        }
    }
}

// The catalog's report is a diagnostic: standard error even while the other
// messages still share the output stream. A whole catalog says nothing.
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
    Reporter reporter(out.file(), Style::Lines);
    ::testing::internal::CaptureStderr();
    reporter.show(korvan::cli::CatalogLoaded{whole});
    reporter.show(korvan::cli::CatalogLoaded{partial});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Catalog document left out: file:///c/part.json: not valid JSON at line 2, column "
              "7: syntax error\nThe device models of the other documents can still be used.\n");
    EXPECT_EQ(out.text(), "");
}

}  // namespace
