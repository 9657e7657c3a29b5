#include "lab/replay/timeline.h"

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace lab_replay {

using nlohmann::json;

namespace {

std::string at(const json& e) {
    char text[32];
    std::snprintf(text, sizeof text, "%9.3f", e.value("t", 0.0));
    return text;
}

std::string one_line(std::string text) {
    std::string out;
    for (const char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    if (out.size() > 100)
        out = out.substr(0, 97) + "...";
    return out;
}

// A run of transfers on one interface, shown as one line when it ends.
struct Run {
    std::string loc;
    double from = 0, to = 0;
    std::size_t writes = 0, reads = 0, written = 0, read = 0;
};

}  // namespace

void explain(const std::vector<json>& lines, std::ostream& out) {
    if (lines.empty())
        return;
    const json& header = lines.front();
    out << "Recording of " << header.value("program", "?") << " "
        << header.value("program_version", "?") << " (format " << header.value("format", "?")
        << " version " << header.value("version", 0) << ")\n";
    std::string args;
    for (const json& a : header.value("args", json::array()))
        args += " " + a.get<std::string>();
    out << "Command line:" << args << "\n";

    std::optional<std::string> first_error;
    auto error = [&](const json& e, const std::string& text) {
        if (!first_error)
            first_error = at(e) + "  " + text;
    };
    std::ostringstream body;
    std::optional<Run> run;
    std::map<std::string, std::string> mode;  // per interface: what the settings make it
    auto flush = [&] {
        if (!run)
            return;
        char text[256];
        std::snprintf(text, sizeof text,
                      "%9.3f  %s %s: %zu bytes written in %zu writes, %zu read in %zu reads "
                      "(until %.3f)\n",
                      run->from, run->loc.c_str(), mode[run->loc].c_str(), run->written,
                      run->writes, run->read, run->reads, run->to);
        body << text;
        run.reset();
    };
    std::map<std::string, json> settings;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json& e = lines[i];
        const std::string kind = e.value("k", "");
        if (kind == "d2xx") {
            const std::string call = e.value("call", "");
            const std::string loc = e.value("loc", "");
            const int st = e.value("st", 0);
            if (call == "Read" || call == "Write") {
                if (run && run->loc != loc)
                    flush();
                if (!run)
                    run = Run{loc, e.value("t", 0.0), e.value("t", 0.0), 0, 0, 0, 0};
                run->to = e.value("t", 0.0);
                const std::size_t n = e.contains("data") ? e["data"].value("n", std::size_t{0}) : 0;
                if (call == "Read") {
                    ++run->reads;
                    run->read += n;
                } else {
                    ++run->writes;
                    run->written += n;
                }
                if (st != 0) {
                    flush();
                    body << at(e) << "  " << loc << ": " << call << " failed (status " << st
                         << ")\n";
                    error(e, loc + ": " + call + " failed (status " + std::to_string(st) + ")");
                }
                continue;
            }
            if (call == "GetQueueStatus" && st == 0)
                continue;
            flush();
            std::string detail;
            if (call == "SetBaudRate") {
                settings[loc]["baud"] = e.value("baud", 0);
                detail = std::to_string(e.value("baud", 0)) + " baud";
            } else if (call == "SetDataCharacteristics") {
                static const char parity[] = "NOEMS";
                const int p = e.value("parity", 0);
                detail = std::to_string(e.value("bits", 8)) + (p >= 0 && p < 5 ? parity[p] : '?') +
                         (e.value("stop", 0) == 2 ? "2" : "1");
                mode[loc] = "UART " + std::to_string(settings[loc].value("baud", 0)) + " " + detail;
            } else if (call == "SetBitMode") {
                const int m = e.value("mode", 0);
                detail = m == 4   ? "synchronous bit-bang"
                         : m == 2 ? "MPSSE"
                         : m == 0 ? "reset"
                                  : "mode " + std::to_string(m);
                if (m == 4 || m == 2)
                    mode[loc] = detail;
            } else if (call == "GetDeviceInfoList") {
                detail = std::to_string(e.value("nodes", json::array()).size()) + " interfaces:";
                for (const json& n : e.value("nodes", json::array()))
                    detail += " " + n.value("loc", "") + " \"" + n.value("desc", "") + "\"";
            } else if (call == "CreateDeviceInfoList") {
                continue;
            } else if (call == "Open" || call == "OpenEx") {
                mode[loc] = "";
                if (st != 0)
                    detail = "refused, fault " + std::to_string(e.value("fault", 0));
            }
            body << at(e) << "  " << (loc.empty() ? std::string("D2XX") : loc) << ": " << call
                 << (detail.empty() ? "" : " " + detail)
                 << (st != 0 ? " -> status " + std::to_string(st) : "") << "\n";
            if (st != 0 && call != "Open" && call != "OpenEx")
                error(e, loc + ": " + call + " failed (status " + std::to_string(st) + ")");
            continue;
        }
        flush();
        if (kind == "telnet") {
            const std::string ev = e.value("ev", "");
            const std::string who = "telnet #" + std::to_string(e.value("c", 0));
            if (ev == "connect")
                body << at(e) << "  " << who << " connects to " << e.value("host", "") << ":"
                     << e.value("port", "") << "\n";
            else if (ev == "sent")
                body << at(e) << "  " << who << " > " << one_line(e.value("text", "")) << "\n";
            else if (ev == "received" && !e.value("text", "").empty())
                body << at(e) << "  " << who << " < " << one_line(e.value("text", "")) << "\n";
            else if (ev == "failed") {
                body << at(e) << "  " << who << " failed: " << e.value("error", "") << "\n";
                error(e, who + ": " + e.value("error", ""));
            } else if (ev == "closed")
                body << at(e) << "  " << who << " closed\n";
        } else if (kind == "tftp") {
            body << at(e) << "  TFTP served " << e.value("file", "") << " (" << e.value("size", 0)
                 << " bytes, sha256 " << e.value("sha256", "").substr(0, 16)
                 << "...): " << e.value("result", "") << "\n";
            if (e.value("result", "") != "complete")
                error(e, "TFTP transfer of " + e.value("file", "") + " " + e.value("result", ""));
        } else if (kind == "fetch") {
            body << at(e) << "  fetched " << e.value("url", "") << ": " << e.value("result", "");
            if (e.contains("size"))
                body << " (" << e.value("size", 0) << " bytes, sha256 "
                     << e.value("sha256", "").substr(0, 16) << "...)";
            body << "\n";
            if (e.value("result", "") == "failed")
                error(e, "fetching " + e.value("url", "") + ": " + e.value("error", ""));
        } else if (kind == "mdns") {
            if (e.value("ev", "") == "query")
                body << at(e) << "  mDNS query for " << e.value("service", "") << "\n";
            else
                body << at(e) << "  mDNS answer from " << e.value("from", "") << "\n";
        } else if (kind == "phase") {
            const std::string line = e.value("component", "") + ": " + e.value("phase", "");
            body << at(e) << "  " << line << "\n";
            // A component that ended failed is an error, whatever said it.
            if (e.value("phase", "") == "ended failed")
                error(e, line);
        } else if (kind == "end") {
            body << at(e) << "  ended with exit code " << e.value("exit_code", -1) << "\n";
            for (const json& j : e.value("journal", json::array()))
                body << "           journal: " << j.value("component", "") << " "
                     << j.value("result", "") << " (" << j.value("installed", "") << " -> "
                     << j.value("target", "") << ")\n";
        }
    }
    flush();
    out << "First error: " << (first_error ? *first_error : std::string("none")) << "\n\n";
    out << body.str();
}

}  // namespace lab_replay
