// Session recordings: byte runs survive their encoding, files round-trip,
// a file that is no recording is refused with its reason, and secrets never
// reach a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "session/byte_stream.h"
#include "session/session_record.h"
#include "session/telnet_transcript.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace korvan::test;

namespace {

// The standard fixes the output of mt19937, so the same length and seed give the same bytes on
// every platform, and a failing case can be repeated.
std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

// Two samples per bit on a clock pin and a data pin, as bit-bang SPI writes.
std::vector<uint8_t> bitbang_bytes(std::size_t data_bytes) {
    std::vector<uint8_t> samples;
    for (const uint8_t byte : random_bytes(data_bytes, 7))
        for (int bit = 7; bit >= 0; --bit) {
            // Bits go out highest first, each as two samples that differ only in bit 0: a 1
            // becomes 0x48, 0x49 and a 0 becomes 0x08, 0x09. One data byte therefore gives sixteen
            // samples, in which only two of the eight bits ever change.
            const uint8_t level = (byte >> bit) & 1 ? 0x40 : 0;
            samples.push_back(static_cast<uint8_t>(0x08 | level));
            samples.push_back(static_cast<uint8_t>(0x09 | level));
        }
    return samples;
}

TEST(SessionRecord, ByteRunsSurviveEveryEncoding) {
    // 300 data bytes give 4800 samples. Without the first three, 4797 are left: an odd count that
    // starts in the middle of a bit, on its second sample.
    const std::vector<uint8_t> odd = [] {
        auto samples = bitbang_bytes(300);
        samples.erase(samples.begin(), samples.begin() + 3);
        return samples;
    }();
    // The form depends on length and content: 255 random bytes are still expected as plain "b",
    // while 4096 are expected as "z" although random data does not shrink.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* form;  // the field the encoder should pick
    } cases[] = {
        {"empty", {}, "b"},
        {"short", {0x00, 0xFF, 0x7F, 0x80, 0x01}, "b"},
        {"just below compression", random_bytes(255, 1), "b"},
        {"random", random_bytes(4096, 2), "z"},
        {"repeated", std::vector<uint8_t>(5000, 0xA5), "z"},
        {"bit-bang samples", bitbang_bytes(400), "p"},
        {"odd length bit-bang", odd, "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json encoded = session_record::encode_bytes(c.bytes);
        EXPECT_TRUE(encoded.contains(c.form)) << encoded.dump().substr(0, 200);
        EXPECT_EQ(session_record::decode_bytes(encoded), c.bytes);
        // The encoded run is also what survives a trip through text.
        EXPECT_EQ(session_record::decode_bytes(json::parse(encoded.dump())), c.bytes);
    }
    // 4096 data bytes make 65536 samples, so the encoded text has to stay below 8192 characters.
    const auto samples = bitbang_bytes(4096);
    const std::size_t planes = session_record::encode_bytes(samples)["p"].get<std::string>().size();
    EXPECT_LT(planes, samples.size() / 8) << "bit-bang samples should cost about their bits";
}

// A handle's stream: its pieces joined give every byte back, also when the
// stream was never ended (a killed program) as far as it was flushed.
TEST(SessionRecord, AStreamGivesBackItsBytesWholeOrAsFarAsItWasFlushed) {
    // The fixed seed makes both bit-bang runs identical, which the size check at the end relies
    // on. The empty call in the middle must neither add bytes nor disturb the stream.
    const std::vector<std::vector<uint8_t>> calls = {
        bitbang_bytes(300), random_bytes(17, 3), {}, bitbang_bytes(300), random_bytes(5000, 4)};
    std::vector<uint8_t> all, packed, flushed_part;
    session_record::StreamEncoder encoder;
    for (const auto& call : calls) {
        const std::vector<uint8_t> piece = encoder.add(call);
        packed.insert(packed.end(), piece.begin(), piece.end());
        all.insert(all.end(), call.begin(), call.end());
    }
    // Taken before end(), so it lacks whatever end() still has to add, just like the file of a
    // program that was killed.
    const std::vector<uint8_t> cut = packed;  // the first add() flushed: at least its bytes
    const std::vector<uint8_t> tail = encoder.end();
    packed.insert(packed.end(), tail.begin(), tail.end());
    EXPECT_FALSE(encoder.failed());
    EXPECT_EQ(session_record::decompress_stream(packed), all);
    // A missing end is no error here: decompress_stream() has to return what it could read instead
    // of throwing.
    const std::vector<uint8_t> prefix = session_record::decompress_stream(cut);
    ASSERT_GE(prefix.size(), calls[0].size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), all.begin()));
    // The repeated bit-bang run costs next to nothing the second time.
    EXPECT_LT(packed.size(), all.size() / 2);
    // Damaged in two places: a flipped byte in the middle, and four foreign bytes in front that
    // push the real start of the stream away from where a reader looks for it.
    std::vector<uint8_t> damaged = packed;
    damaged[damaged.size() / 2] ^= 0xFF;
    damaged.insert(damaged.begin(), {1, 2, 3, 4});
    EXPECT_THROW(session_record::decompress_stream(damaged), std::runtime_error);
}

TEST(SessionRecord, DamagedByteRunsAreRefused) {
    const json cases[] = {
        json{{"n", 3}, {"b", "AAEC"}},    // a good one, as control
        json{{"n", 4}, {"b", "AAEC"}},    // length differs
        json{{"n", 3}, {"b", "A*EC"}},    // not base64
        json{{"n", 300}, {"z", "AAAA"}},  // not zlib
        json{{"b", "AAEC"}},              // no length
        json::array(),
    };
    EXPECT_EQ(session_record::decode_bytes(cases[0]), (std::vector<uint8_t>{0, 1, 2}));
    // Case 0 is the control and is skipped. The type matters: exceptions of the JSON library
    // derive from std::exception but not from std::runtime_error, so one that passed through
    // decode_bytes() unchanged would fail the test.
    for (std::size_t i = 1; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].dump());
        EXPECT_THROW(session_record::decode_bytes(cases[i]), std::runtime_error);
    }
}

TEST(SessionRecord, AFileRoundTripsAndAForeignOneIsRefused) {
    TempDir dir("korvan-session");
    {
        // The inner block ends the recorder's life before the file is read, so the test sees what
        // a finished program leaves behind.
        session_record::Recorder recorder(dir / "run.ksr", {{"program", "test"}});
        recorder.write({{"k", "d2xx"}, {"call", "Write"}});
        recorder.finish({{"exit_code", 4}});
    }
    const auto lines = session_record::read_session(dir / "run.ksr");
    // A header line, the one record written, and the line from finish(). The "t" checked below was
    // not in the record passed to write(), so the recorder adds it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["format"], "korvan-session");
    EXPECT_EQ(lines[0]["version"], session_record::kVersion);
    EXPECT_EQ(lines[1]["call"], "Write");
    EXPECT_TRUE(lines[1].contains("t"));
    EXPECT_EQ(lines[2]["k"], "end");
    EXPECT_EQ(lines[2]["exit_code"], 4);

    struct Case {
        const char* name;
        std::string raw;  // written as it is, not compressed
        const char* said;
    } cases[] = {
        {"text.ksr", "{\"format\":\"korvan-session\",\"version\":1}\n", nullptr},
        {"other.ksr", "{\"format\":\"something-else\",\"version\":1}\n", "not a korvan-session"},
        {"newer.ksr", "{\"format\":\"korvan-session\",\"version\":2}\n", "format version 2"},
        {"garbage.ksr", "{\"format\":\"korvan-session\",\"version\":1}\nnot json\n", "line 2"},
        {"empty.ksr", "", "not a korvan-session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.name, c.raw);
        if (!c.said) {
            // gzip readers take plain text as it is.
            EXPECT_EQ(session_record::read_session(dir / c.name).size(), 1u);
            continue;
        }
        // Caught by hand instead of with EXPECT_THROW because the text of the message is checked
        // too.
        try {
            session_record::read_session(dir / c.name);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
}

TEST(SessionRecord, ThePasswordAfterAPromptNeverReachesTheRecording) {
    TempDir dir("korvan-session");
    {
        session_record::Recorder recorder(dir / "run.ksr", json::object());
        // The transcript below is never handed the recorder, yet its lines end up in run.ksr: it
        // is this object that links the two, so it must exist before the transcript is used.
        session_record::Installed installed(recorder);
        session_record::TelnetTranscript telnet;
        telnet.connecting("127.0.0.1", "23");
        telnet.connected();
        telnet.received("login: ");
        telnet.sent("root\r\n");
        // The prompt comes in two pieces, as it may from a network, so looking for it in each
        // piece alone would miss it and record the password.
        telnet.received("Pass");
        telnet.received("word: ");
        telnet.sent("s3cret-pass\r\n");
        // Hiding the sent line is not enough: the password also comes back in the remote side's
        // echo and in the text of the failure below, so it must be remembered and replaced there
        // as well.
        telnet.received("echo of s3cret-pass\r\n# ");
        telnet.sent("uname -a\r\n");
        telnet.failed("timeout while s3cret-pass was typed");
    }
    std::string text;
    // dump() writes CR and LF as the visible escapes \r and \n, which is why the searches below
    // contain backslashes.
    for (const json& line : session_record::read_session(dir / "run.ksr"))
        text += line.dump() + "\n";
    // This check alone would also pass on an empty recording; the three after it prove that the
    // dialogue was recorded and only the password replaced.
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    EXPECT_NE(text.find("<secret>\\r\\n"), std::string::npos) << text;
    EXPECT_NE(text.find("root\\r\\n"), std::string::npos) << "the user name is no secret";
    EXPECT_NE(text.find("uname -a"), std::string::npos);
}

}  // namespace
