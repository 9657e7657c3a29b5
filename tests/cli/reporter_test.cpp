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
        reporter.show(ComponentStarted{"D", "Controller"});
        reporter.show(ComponentProgress{"D", "Controller", initializing});
        reporter.show(ComponentProgress{"D", "Controller", checking});
        reporter.show(ComponentEnded{"D", "Controller", korvan::update::ComponentOutcome::Updated});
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

}  // namespace
