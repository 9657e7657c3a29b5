// UART identification (KorvanFtdiDevice) against the lab's Korvan device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "discovery/korvan_ftdi_device.h"
#include "lab/device/korvan_device.h"

namespace dv = d2xx_virtual;
using korvan::lab::CliOptions;
using korvan::lab::CliVariant;
using korvan::lab::KorvanDevice;
using korvan::lab::KorvanDeviceOptions;

namespace {

// Every lookup and open in this test file uses this pair, apart from one lookup that swaps in
// 0x6011 to show that another product id matches nothing.
constexpr int vid = 0x0403;
constexpr int pid = 0x6010;

// Starts from default options and lets the callback touch only the cli part. Settings outside it,
// such as base_location or time_model, have to be set on the options themselves. The callback runs
// before this returns, so callers may capture locals by reference.
KorvanDeviceOptions with_cli(std::function<void(CliOptions&)> change) {
    KorvanDeviceOptions options;
    change(options.cli);
    return options;
}

using Clock = std::chrono::steady_clock;

}  // namespace

TEST(KorvanFtdiDevice, FindsAndIdentifiesTheDevice) {
    // Empty before a device exists, so the matches further down can only come from the device this
    // test creates.
    EXPECT_TRUE(KorvanFtdiDevice::find_locations(vid, pid, INTERFACE_A).empty());

    const nlohmann::json record = {
        {"model", "korvan-a16"}, {"fpga", {{"hw", "2"}, {"fw", "1.4.0"}}}, {"web", "3.1"}};
    KorvanDevice device(with_cli([&](CliOptions& c) { c.id_record = record; }));
    const auto a = KorvanFtdiDevice::find_locations(vid, pid, INTERFACE_A);
    const auto b = KorvanFtdiDevice::find_locations(vid, pid, INTERFACE_B);
    // ASSERT rather than EXPECT, because a[0] is indexed below and must exist.
    ASSERT_EQ(a, std::vector<std::string>{device.location_key('A')});
    ASSERT_EQ(b, std::vector<std::string>{device.location_key('B')});
    // Pins the text form of a key: the prefix loc: and eight hex digits.
    EXPECT_EQ(a[0], "loc:00002101");
    EXPECT_TRUE(KorvanFtdiDevice::find_locations(vid, 0x6011, INTERFACE_A).empty());

    {
        // The inner block ends the life of uart before the last check, which needs its destructor
        // to have closed the interface.
        KorvanFtdiDevice uart(vid, pid, INTERFACE_A, a[0]);
        EXPECT_EQ(uart.m_timeout, 3000);
        // Taken before any command is sent, so the open state, the 115200 8N1 settings and the
        // single reset are all the constructor's work.
        const auto state = device.uart_interface().state();
        EXPECT_TRUE(state.open);
        EXPECT_EQ(state.line.settings, dv::line_8n1(115200));
        EXPECT_EQ(state.resets, 1u);

        const nlohmann::json answer = uart.read_id();
        EXPECT_EQ(answer, (nlohmann::json{{"id", record}}));
        // The wake-up line end, then the command.
        EXPECT_EQ(device.cli().commands(), (std::vector<std::string>{"", "id"}));
        // Again on the same object.
        EXPECT_EQ(uart.read_id()["id"], record);
    }
    EXPECT_FALSE(device.uart_interface().state().open);
}

TEST(KorvanFtdiDevice, UnknownIdHasOnlyAnEmptyModel) {
    // Comparing the whole object also rules out extra keys beside the model.
    EXPECT_EQ(KorvanFtdiDevice::unknown_id(), (nlohmann::json{{"model", ""}}));
}

TEST(KorvanFtdiDevice, PromptsThatEndTheAnswer) {
    // Together with the rows of the prompt timeout test this brackets the rule: three or more
    // capitals and a closing > end the answer, while two letters, lower case or a trailing space
    // do not.
    for (const std::string prompt : {"CLI>", "ABC>", "KORVAN>"}) {
        SCOPED_TRACE(prompt);
        KorvanDevice device(with_cli([&](CliOptions& c) { c.prompt = prompt; }));
        KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
        // The model in the default id record, which this test leaves unchanged.
        EXPECT_EQ(uart.read_id()["id"]["model"], "korvan-demo");
    }
}

TEST(KorvanFtdiDevice, SilentDeviceTimesOutInTheWakeUp) {
    KorvanDevice device(with_cli([](CliOptions& c) { c.variant = CliVariant::silent; }));
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    uart.m_timeout = 60000;  // the wake-up's own 100 ms decide, not this
    const auto start = Clock::now();
    try {
        uart.read_id();
        // FAIL records the failure and returns from the test; by default it throws nothing, so the
        // handler below does not see it.
        FAIL() << "no error";
    } catch (const KorvanFtdiDevice::TimeoutError& e) {
        EXPECT_STREQ(e.what(), "read_response(): timeout");
    }
    // A wait governed by m_timeout would last 60 s. The bound of 30 s catches that and still
    // leaves a slow machine plenty of room.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // The wake-up ended in an exception, so the value has to be put back on the error path too,
    // not just after a normal return.
    EXPECT_EQ(uart.m_timeout, 60000);  // restored
}

// Answers that never show a valid prompt at the end run into the timeout.
TEST(KorvanFtdiDevice, AnswersWithoutAValidPromptTimeOut) {
    struct Row {
        const char* name;
        std::function<void(CliOptions&)> change;
    };
    const Row rows[] = {
        {"prompt followed by a space", [](CliOptions& c) { c.prompt = "CLI> "; }},
        {"lower-case prompt", [](CliOptions& c) { c.prompt = "cli>"; }},
        {"two-letter prompt", [](CliOptions& c) { c.prompt = "CL>"; }},
        {"no prompt", [](CliOptions& c) { c.variant = CliVariant::no_prompt; }},
        {"slower than the timeout",
         [](CliOptions& c) {
             c.variant = CliVariant::slow;
             // At 30 ms a byte about ten bytes fit into the 300 ms set below. The pause between
             // two bytes is far shorter than the timeout, so the limit has to cover the whole read
             // and not each gap.
             c.slow_byte_delay = std::chrono::milliseconds(30);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KorvanDevice device(with_cli(row.change));
        KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
        // Each row waits until a timeout expires, so a short one keeps the test quick.
        uart.m_timeout = 300;
        EXPECT_THROW(uart.read_id(), KorvanFtdiDevice::TimeoutError);
    }
}

TEST(KorvanFtdiDevice, SlowDeviceWithinTheTimeout) {
    KorvanDevice device(with_cli([](CliOptions& c) {
        c.variant = CliVariant::slow;
        // At 1 ms a byte even a full 256-byte read takes roughly a quarter of a second, well
        // inside the default 3000 ms.
        c.slow_byte_delay = std::chrono::milliseconds(1);
    }));
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    EXPECT_EQ(uart.read_id()["id"]["model"], "korvan-demo");
}

TEST(KorvanFtdiDevice, TimeModelDeliversThroughTheLatencyTimer) {
    KorvanDeviceOptions options;
    options.time_model = true;
    KorvanDevice device(options);
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    EXPECT_EQ(uart.read_id()["id"]["model"], "korvan-demo");
}

// What the parser sees decides; none of these is a KorvanFtdiDevice::Error.
TEST(KorvanFtdiDevice, AnswersThatDoNotParse) {
    // Longer than the 256 bytes one read can take, so the closing braces of a record that holds it
    // never reach the parser.
    const std::string long_text(300, 'x');
    struct Row {
        const char* name;
        std::function<void(CliOptions&)> change;
    };
    // The read succeeds in these rows and the parser rejects the text. Whatever follows the last
    // closing brace is cut off, but text in front of the JSON stays, and nlohmann's parser by
    // default accepts neither comments nor a second value.
    const Row rows[] = {
        {"echo of the command before the JSON",
         [](CliOptions& c) { c.variant = CliVariant::echo; }},
        {"text before the JSON", [](CliOptions& c) { c.raw_answer = "OK {\"id\":{}}"; }},
        {"garbled answer", [](CliOptions& c) { c.variant = CliVariant::garbled; }},
        {"256 bytes without prompt, cut inside the JSON",
         [&](CliOptions& c) {
             c.id_record = {{"model", "m"}, {"note", long_text}};
         }},
        {"JSON with a comment", [](CliOptions& c) { c.raw_answer = "/*x*/{\"id\":{}}"; }},
        {"two objects", [](CliOptions& c) { c.raw_answer = "{\"id\":{}}{}"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KorvanDevice device(with_cli(row.change));
        KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
        try {
            // The parse_error handler must stand before the one for std::exception, its base
            // class, which would otherwise report the expected outcome as a failure.
            uart.read_id();
            ADD_FAILURE() << "parsed";
        } catch (const nlohmann::json::parse_error&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
    }
}

TEST(KorvanFtdiDevice, FullBufferEndsTheReadWithoutError) {
    // 256 bytes before any prompt: the read stops there and the text up to the
    // last brace still parses.
    const std::string answer = "{\"id\":{\"model\":\"m\"}}" + std::string(300, ' ');
    // The JSON takes 20 bytes and the blanks 300, so the 256-byte buffer is full before the prompt
    // can arrive.
    KorvanDevice device(with_cli([&](CliOptions& c) { c.raw_answer = answer; }));
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    EXPECT_EQ(uart.read_id(), (nlohmann::json{{"id", {{"model", "m"}}}}));

    // read_response itself: exactly the buffer, never more.
    uint8_t buffer[64] = {};
    auto flood_options = with_cli([&](CliOptions& c) { c.raw_answer = std::string(500, 'z'); });
    // The first device is still plugged in, so the second needs a location of its own for its key
    // to be distinct.
    flood_options.base_location = 0x3100;
    KorvanDevice flood(flood_options);
    KorvanFtdiDevice other(vid, pid, INTERFACE_A, flood.location_key('A'));
    EXPECT_THROW(other.read_id(), nlohmann::json::parse_error);
    // read_id took at most 256 of the 500 bytes, which leaves at least 244 for a buffer of 64. The
    // read therefore ends on the full buffer, not on a timeout.
    EXPECT_EQ(other.read_response(buffer, sizeof buffer), sizeof buffer);  // the rest of the flood
}

TEST(KorvanFtdiDevice, UnpluggedMidAnswer) {
    KorvanDevice device(with_cli([](CliOptions& c) { c.unplug_after = 10; }));
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    try {
        uart.read_id();
        FAIL() << "no error";
    } catch (const KorvanFtdiDevice::CommunicationError& e) {
        // A silent device gives the same text ending in timeout, so the two causes stay
        // distinguishable.
        EXPECT_STREQ(e.what(), "read_response(): error");
    }
}

// A device whose UART runs at other settings than 115200 8N1 answers with
// what the host's UART makes of it: never a prompt.
TEST(KorvanFtdiDevice, WrongLineSettingsGiveNoAnswer) {
    for (const auto line : {dv::line_8n1(9600), dv::line_8e1(115200), dv::line_8n1(57600),
                            dv::LineSettings{115200, 7, 0, 0}, dv::LineSettings{230400, 8, 2, 1}}) {
        SCOPED_TRACE(std::to_string(line.baud) + " bits " + std::to_string(line.data_bits) +
                     " parity " + std::to_string(line.parity));
        KorvanDevice device(with_cli([&](CliOptions& c) { c.line = line; }));
        KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
        uart.m_timeout = 300;
        // Kept as wide as std::exception because misread bytes may end in a timeout or, if they
        // fill the buffer, in a parse error.
        EXPECT_THROW(uart.read_id(), std::exception);
        // The device never understood the command either.
        for (const auto& command : device.cli().commands())
            EXPECT_NE(command, "id");
    }
}

TEST(KorvanFtdiDevice, NoiseOnTheLine) {
    KorvanDevice device;
    device.uart_interface().set_faults({.garbage = true});
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    uart.m_timeout = 300;
    EXPECT_THROW(uart.read_id(), KorvanFtdiDevice::TimeoutError);
}

TEST(KorvanFtdiDevice, ConstructionFailures) {
    KorvanDevice device;
    try {
        // A well-formed key that no device has; the malformed key below has to give the same error
        // type.
        KorvanFtdiDevice uart(vid, pid, INTERFACE_A, "loc:DEADBEEF");
        FAIL() << "opened";
    } catch (const KorvanFtdiDevice::NotFoundError& e) {
        EXPECT_STREQ(e.what(), "Can't find FTDI USB device for key loc:DEADBEEF");
    }
    EXPECT_THROW(KorvanFtdiDevice(vid, pid, INTERFACE_A, "garbage"),
                 KorvanFtdiDevice::NotFoundError);

    struct Row {
        uint32_t refuse;
        const char* message;
    };
    const Row rows[] = {
        {dv::fail_reset, "Failed to reset FTDI USB device"},
        {dv::fail_purge, "Failed to purge buffers on FTDI USB device"},
        {dv::fail_baud, "Failed to set baudrate"},
        {dv::fail_line, "Failed to set line properties"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // Each row expects its own message, so this call has to replace the refusal of the row
        // before rather than add to it.
        device.uart_interface().set_faults({.refuse = row.refuse});
        try {
            // C++ runs no destructor for an object whose constructor throws, so the constructor's
            // own error path has to release the opened interface.
            KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
            ADD_FAILURE() << "constructed";
        } catch (const KorvanFtdiDevice::CommunicationError& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
        // The interface was closed again on the way out.
        EXPECT_FALSE(device.uart_interface().state().open);
    }
    // An empty fault set lifts the last refusal. The same device then opens and answers, which
    // shows that the failed attempts left nothing behind.
    device.uart_interface().set_faults({});
    KorvanFtdiDevice uart(vid, pid, INTERFACE_A, device.location_key('A'));
    EXPECT_EQ(uart.read_id()["id"]["model"], "korvan-demo");
}
