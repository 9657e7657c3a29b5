/*
 * Runs a Python helper as a child process for as long as the object lives, and hears from it only
 * through files. The constructor flattens the instances into one argument list and starts the
 * process with both output streams going to a temporary directory. A test then calls wait_ready(),
 * which polls the stdout file, and after a false it can read errors() for what the child wrote to
 * stderr.
 */
#pragma once
// Starts tests/platform/mdns/mdns_responder.py (python3-zeroconf) with the
// given service instances and waits until it has announced them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvan::test {

struct MdnsInstance {
    std::string name;
    std::string host;
    int port = 4440;
    std::vector<std::string> txt;  // "key=value"
    // The address announced for `host` (the responder itself answers from 127.0.0.1).
    std::string address = "127.0.0.1";
};

class MdnsResponder {
public:
    MdnsResponder(const std::string& service, const std::vector<MdnsInstance>& instances) {
        std::vector<std::string> argv = {
            "/usr/bin/python3", (source_dir() / "tests/platform/mdns/mdns_responder.py").string(),
            service};
        // An instance has no fixed length, since its txt list may hold none or many entries, so
        // "--" marks where the next one begins.
        for (size_t i = 0; i < instances.size(); ++i) {
            if (i > 0)
                argv.push_back("--");
            argv.push_back(instances[i].name);
            argv.push_back(instances[i].host);
            argv.push_back(std::to_string(instances[i].port));
            argv.push_back(instances[i].address);
            argv.insert(argv.end(), instances[i].txt.begin(), instances[i].txt.end());
        }
        Subprocess::Options options;
        options.stdout_file = m_dir / "stdout";
        options.stderr_file = m_dir / "stderr";
        m_process = std::make_unique<Subprocess>(argv, options);
    }

    // True once the responder reports "ready"; false when it ended or took too long.
    bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // Opened anew on each pass and read from the start, so a half-written word merely
            // fails the comparison and is read whole later.
            std::ifstream out(m_dir / "stdout");
            std::string word;
            if (out >> word && word == "ready")
                return true;
            if (!m_process->running())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string errors() const {
        std::ifstream err(m_dir / "stderr");
        return {std::istreambuf_iterator<char>(err), {}};
    }

private:
    // Declared before m_process and so destroyed after it.
    TempDir m_dir{"korvan-mdns"};
    std::unique_ptr<Subprocess> m_process;
};

}  // namespace korvan::test
