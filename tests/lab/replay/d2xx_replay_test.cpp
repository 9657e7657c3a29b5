// The replaying D2XX backend: it hands out what each interface said as soon
// as the program has written what came before it, in any read sizes; a
// different written byte stops it with the place; a recorded failure comes
// back where the written stream had it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d2xx/calls.h"
#include "d2xx/record/echo_track.h"
#include "lab/replay/d2xx_replay.h"
#include "session/session_record.h"

using nlohmann::json;

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Builds a recorded device list. The id joins vendor 0x0403 and product 0x6010, and loc is the key
// by which the tests open an interface.
json list_event(const std::vector<std::pair<std::string, std::string>>& nodes) {
    json list = json::array();
    for (const auto& [loc, desc] : nodes)
        list.push_back({{"flags", 2},
                        {"type", 6},
                        {"id", 0x04036010},
                        {"loc", loc},
                        {"serial", "S1"},
                        {"desc", desc}});
    return {{"k", "d2xx"}, {"call", "GetDeviceInfoList"}, {"st", 0}, {"nodes", list}};
}

// The bytes go in through encode_bytes, and st defaults to 0, which is FT_OK. A failed Write
// carries the bytes that were taken before the failure.
json transfer(const char* call, int h, const std::string& loc, const std::vector<uint8_t>& bytes,
              int st = 0) {
    return {{"k", "d2xx"}, {"call", call}, {"h", h},
            {"loc", loc},  {"st", st},     {"data", session_record::encode_bytes(bytes)}};
}

// Replaying::open skips the four characters "loc:" and reads the rest as hex, so this becomes
// location 0x101.
const std::string kA = "loc:00000101";
const std::string kB = "loc:00000102";
// 22 bytes long; recording() splits it into 5 and 17.
const std::string kAnswer = "{\"model\":\"KL-1\"}\r\nkor>";

// A recording: the UART of interface A answers "id", interface B echoes
// eight bit-bang samples and then fails in the middle of a write.
std::vector<json> recording() {
    std::vector<json> lines = {{{"format", "korvan-session"}, {"version", 1}}};
    lines.push_back({{"k", "d2xx"}, {"call", "CreateDeviceInfoList"}, {"st", 0}, {"count", 2}});
    lines.push_back(list_event({{kA, "Dev A"}, {kB, "Dev B"}}));
    lines.push_back({{"k", "d2xx"}, {"call", "OpenEx"}, {"loc", kA}, {"st", 0}, {"h", 1}});
    lines.push_back(transfer("Write", 1, kA, bytes_of("id\r")));
    // The recorded program read the answer in two pieces.
    lines.push_back(transfer("Read", 1, kA, bytes_of(kAnswer.substr(0, 5))));
    lines.push_back(transfer("Read", 1, kA, bytes_of(kAnswer.substr(5))));
    lines.push_back({{"k", "d2xx"}, {"call", "OpenEx"}, {"loc", kB}, {"st", 0}, {"h", 2}});
    lines.push_back(
        {{"k", "d2xx"}, {"call", "SetBitMode"}, {"h", 2}, {"loc", kB}, {"st", 0}, {"mode", 4}});
    // The recording keeps bit-bang answers in folded form, so the mode and the written samples are
    // given to the track before it folds the answer.
    d2xx_record::EchoTrack echo;
    echo.bit_mode(4);
    const std::vector<uint8_t> samples = {8, 9, 72, 73, 8, 9, 72, 73};
    echo.wrote(samples);
    // Each byte after the first is the sample written before it, with 0x10 added after an odd one:
    // 8 gives 0x08, 9 (0x09) gives 0x19, 73 (0x49) gives 0x59.
    std::vector<uint8_t> answer = {0x10, 0x08, 0x19, 0x48, 0x59, 0x08, 0x19, 0x48};
    std::vector<uint8_t> folded = answer;
    echo.fold(folded);
    lines.push_back(transfer("Write", 2, kB, samples));
    lines.push_back(transfer("Read", 2, kB, folded));
    // With the eight samples before them, these four bytes bring B's written stream to 12; the
    // failing write's two bring it to 14.
    lines.push_back(transfer("Write", 2, kB, {1, 2, 3, 4}));
    lines.push_back(transfer("Write", 2, kB, {5, 6}, FT_IO_ERROR));  // the cable goes
    // This second, shorter list stands after the failure, so B can still be opened until the
    // replay has got that far.
    lines.push_back({{"k", "d2xx"}, {"call", "CreateDeviceInfoList"}, {"st", 0}, {"count", 1}});
    lines.push_back(list_event({{kA, "Dev A"}}));
    return lines;
}

// Member order matters: replay must be built before the initializer of ft installs it and fetches
// the call table.
struct Replaying {
    lab_replay::D2xxReplay replay{recording()};
    // What the access layer calls once the replay stands in front.
    const d2xx::Calls& ft = (replay.install(), d2xx::calls());
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // open the caller gets whatever handle was set, null at first.
    FT_HANDLE open(const std::string& loc) {
        DWORD count = 0;
        EXPECT_EQ(ft.CreateDeviceInfoList(&count), FT_OK);
        FT_HANDLE h = nullptr;
        // With FT_OPEN_BY_LOCATION the pointer argument carries the location number itself, not an
        // address to read it from.
        const uintptr_t id = std::stoul(loc.substr(4), nullptr, 16);
        EXPECT_EQ(ft.OpenEx(reinterpret_cast<void*>(id), FT_OPEN_BY_LOCATION, &h), FT_OK);
        return h;
    }
    // Reads until a call succeeds with no bytes, so it returns only what is owed right now. chunk
    // must not exceed the 256 bytes of buffer.
    std::string read_all(FT_HANDLE h, DWORD chunk) {
        std::string got;
        for (;;) {
            char buffer[256];
            DWORD n = 0;
            EXPECT_EQ(ft.Read(h, buffer, chunk, &n), FT_OK);
            if (n == 0)
                return got;
            got.append(buffer, n);
        }
    }
    // Hands the status back unchecked, because some tests expect the write to fail.
    FT_STATUS write(FT_HANDLE h, const std::vector<uint8_t>& bytes, DWORD* written = nullptr) {
        DWORD n = 0;
        const FT_STATUS st =
            ft.Write(h, bytes.data(), static_cast<DWORD>(bytes.size()), written ? written : &n);
        return st;
    }
};

TEST(D2xxReplay, AnswersFollowTheWritesInAnyReadSize) {
    // Sizes 1, 2 and 7 cut the answer at other places than the recorded 5 and 17, and 200 asks for
    // more than there is.
    for (const DWORD chunk : {DWORD{1}, DWORD{2}, DWORD{7}, DWORD{200}}) {
        SCOPED_TRACE(chunk);
        Replaying r;
        const FT_HANDLE a = r.open(kA);
        // Nothing is said before the question.
        DWORD waiting = 99;
        // Starting from 99 shows that the call really stored the zero.
        EXPECT_EQ(r.ft.GetQueueStatus(a, &waiting), FT_OK);
        EXPECT_EQ(waiting, 0u);
        EXPECT_EQ(r.read_all(a, chunk), "");
        EXPECT_EQ(r.write(a, bytes_of("id")), FT_OK);
        EXPECT_EQ(r.read_all(a, chunk), "") << "the answer came before the whole question";
        EXPECT_EQ(r.write(a, bytes_of("\r")), FT_OK);
        EXPECT_EQ(r.ft.GetQueueStatus(a, &waiting), FT_OK);
        EXPECT_EQ(waiting, kAnswer.size());
        EXPECT_EQ(r.read_all(a, chunk), kAnswer);
        EXPECT_EQ(r.replay.divergence(), "");
        r.ft.Close(a);
    }
}

TEST(D2xxReplay, BitBangSamplesComeBackOnePerWrittenByte) {
    Replaying r;
    const FT_HANDLE b = r.open(kB);
    // Only the mode is in the recording, not the mask 0xFB.
    ASSERT_EQ(r.ft.SetBitMode(b, 0xFB, FT_BITMODE_SYNC_BITBANG), FT_OK);
    EXPECT_EQ(r.write(b, {8, 9, 72}), FT_OK);
    std::string got = r.read_all(b, 64);
    EXPECT_EQ(got.size(), 3u) << "three samples written, three owed";
    // The other five samples complete the recorded write; their answers are then read as 2, 2 and
    // 1 bytes.
    EXPECT_EQ(r.write(b, {73, 8, 9, 72, 73}), FT_OK);
    got += r.read_all(b, 2);
    // These are the plain answer bytes, not the folded ones that the recording stores.
    const std::vector<uint8_t> expected = {0x10, 0x08, 0x19, 0x48, 0x59, 0x08, 0x19, 0x48};
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), expected);
}

TEST(D2xxReplay, ADifferentWrittenByteStopsTheReplayWithItsPlace) {
    struct Case {
        std::vector<uint8_t> written;
        std::string said;
    } cases[] = {
        {bytes_of("ix\r"), "interface A (loc:00000101), offset 0: expected 0x69"},
        {bytes_of("iD\r"), "interface A (loc:00000101), offset 1: expected 0x64, got 0x44"},
        {bytes_of("id\r\r"),
         "interface A (loc:00000101), offset 3: expected the end of the recorded writes, got "
         "0x0D"},
    };
    cases[0].said = "interface A (loc:00000101), offset 1: expected 0x64, got 0x78";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // A divergence ends a replay for good, so each case needs a fresh one.
        Replaying r;
        const FT_HANDLE a = r.open(kA);
        DWORD written = 0;
        // The whole call fails even where its first bytes matched: in "id\r\r" offsets 0 to 2 are
        // right and only the fourth byte has no recorded counterpart.
        EXPECT_EQ(r.write(a, c.written, &written), FT_IO_ERROR);
        EXPECT_EQ(r.replay.divergence(), c.said);
        // From then on the device is gone for the program.
        DWORD waiting = 0;
        EXPECT_NE(r.ft.GetQueueStatus(a, &waiting), FT_OK);
    }
}

TEST(D2xxReplay, ARecordedFailureComesBackAtTheSamePlaceOfTheWrittenStream) {
    Replaying r;
    const FT_HANDLE b = r.open(kB);
    ASSERT_EQ(r.ft.SetBitMode(b, 0xFB, FT_BITMODE_SYNC_BITBANG), FT_OK);
    // Written in other pieces than the recorded program wrote them.
    EXPECT_EQ(r.write(b, {8, 9, 72, 73, 8, 9, 72, 73, 1, 2}), FT_OK);
    DWORD written = 0;
    // Ten bytes are already written. 3 and 4 finish the recorded four-byte write, 5 and 6 belong
    // to the failing one, and 7 and 8 are never compared.
    EXPECT_EQ(r.write(b, {3, 4, 5, 6, 7, 8}, &written), FT_IO_ERROR);
    EXPECT_EQ(written, 4u) << "the recorded failure came after byte 14";
    // A recorded failure is part of a faithful replay, so it is not reported as a divergence.
    EXPECT_EQ(r.replay.divergence(), "");
    // No SetBaudRate was recorded; the handle answers with the error because its interface has
    // failed.
    EXPECT_EQ(r.ft.SetBaudRate(b, 3000000), FT_IO_ERROR);
    // The interface is gone from the list after the failure.
    DWORD count = 0;
    EXPECT_EQ(r.ft.CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 1u);
    FT_HANDLE again = nullptr;
    // 0x102 is the number in kB, which opened without trouble at the start of this test.
    EXPECT_NE(r.ft.OpenEx(reinterpret_cast<void*>(uintptr_t{0x102}), FT_OPEN_BY_LOCATION, &again),
              FT_OK);
}

}  // namespace
