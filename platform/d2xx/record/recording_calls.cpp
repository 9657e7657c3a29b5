#include "d2xx/record/recording_calls.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "d2xx/record/echo_track.h"
#include "session/byte_stream.h"
#include "session/session_record.h"

namespace d2xx_record {

// The calls the layer passes on to: what stood in front of the access layer
// when it was installed (the linked backend, or a replay being recorded).
std::atomic<const d2xx::Calls*> g_inner_calls{nullptr};

namespace {

using nlohmann::json;

const d2xx::Calls& inner() {
    const d2xx::Calls* calls = g_inner_calls.load();
    return calls ? *calls : d2xx::linked_calls();
}

struct Opened {
    int id = 0;
    std::string loc;
    // The last queue status written down: polling that learns nothing new
    // is not repeated in the recording.
    long long last_queue = -1;
    // The timeouts in force: a read carries its own, so the set and reset
    // around every read need no events of their own.
    DWORD read_timeout = 0;
    DWORD write_timeout = 0;
    bool timeouts_noted = false;
    EchoTrack echo;
    // What the handle wrote and read, each as one continuous stream.
    std::shared_ptr<session_record::StreamEncoder> written, read;
};

// What the layer knows of the open handles. The layer's functions are plain
// function pointers in the call table, so this is the one state they share.
struct State {
    std::mutex mutex;
    std::map<FT_HANDLE, Opened> handles;
    int next_id = 1;
};
State& state() {
    static State s;
    return s;
}

// The calling thread's last enumeration, for FT_Open's index.
thread_local std::vector<DWORD> t_locations;

json handle_event(const char* call, FT_HANDLE handle, FT_STATUS status) {
    json e = {{"k", "d2xx"}, {"call", call}, {"st", status}};
    std::lock_guard lock(state().mutex);
    auto it = state().handles.find(handle);
    if (it != state().handles.end()) {
        e["loc"] = it->second.loc;
        e["h"] = it->second.id;
    } else {
        e["h"] = 0;
    }
    return e;
}

void opened(FT_HANDLE handle, const std::string& loc, json& e) {
    std::lock_guard lock(state().mutex);
    Opened o;
    o.id = state().next_id++;
    o.loc = loc;
    e["h"] = o.id;
    state().handles[handle] = o;
}

void note_fault(FT_STATUS status, json& e) {
    if (status != FT_OK && inner().GetLastOpenFault)
        e["fault"] = inner().GetLastOpenFault();
}

FT_STATUS rec_create(DWORD* count) {
    const FT_STATUS st = inner().CreateDeviceInfoList(count);
    session_record::event({{"k", "d2xx"},
                           {"call", "CreateDeviceInfoList"},
                           {"st", st},
                           {"count", count ? *count : 0}});
    return st;
}

FT_STATUS rec_get_list(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
    const FT_STATUS st = inner().GetDeviceInfoList(nodes, count);
    json list = json::array();
    t_locations.clear();
    if (st == FT_OK && nodes && count) {
        for (DWORD i = 0; i < *count; ++i) {
            const FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
            t_locations.push_back(n.LocId);
            list.push_back({{"flags", n.Flags},
                            {"type", n.Type},
                            {"id", n.ID},
                            {"loc", location_key(n.LocId)},
                            {"serial", std::string(n.SerialNumber, strnlen(n.SerialNumber, 16))},
                            {"desc", std::string(n.Description, strnlen(n.Description, 64))}});
        }
    }
    session_record::event(
        {{"k", "d2xx"}, {"call", "GetDeviceInfoList"}, {"st", st}, {"nodes", std::move(list)}});
    return st;
}

FT_STATUS rec_open(int index, FT_HANDLE* handle) {
    const FT_STATUS st = inner().Open(index, handle);
    json e = {{"k", "d2xx"}, {"call", "Open"}, {"index", index}, {"st", st}};
    std::string loc;
    if (index >= 0 && static_cast<std::size_t>(index) < t_locations.size())
        loc = location_key(t_locations[static_cast<std::size_t>(index)]);
    e["loc"] = loc;
    note_fault(st, e);
    if (st == FT_OK && handle)
        opened(*handle, loc, e);
    session_record::event(std::move(e));
    return st;
}

FT_STATUS rec_open_ex(void* arg, DWORD flags, FT_HANDLE* handle) {
    const FT_STATUS st = inner().OpenEx(arg, flags, handle);
    const std::string loc =
        location_key(static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg) & 0xFFFFFFFFu));
    json e = {{"k", "d2xx"}, {"call", "OpenEx"}, {"flags", flags}, {"loc", loc}, {"st", st}};
    note_fault(st, e);
    if (st == FT_OK && handle)
        opened(*handle, loc, e);
    session_record::event(std::move(e));
    return st;
}

FT_STATUS rec_close(FT_HANDLE handle) {
    json e = handle_event("Close", handle, FT_OK);
    {
        // The ends of the handle's streams go with its Close.
        std::lock_guard lock(state().mutex);
        auto it = state().handles.find(handle);
        if (it != state().handles.end()) {
            if (it->second.written && !it->second.written->failed())
                e["tail_w"] = session_record::base64(it->second.written->end());
            if (it->second.read && !it->second.read->failed())
                e["tail_r"] = session_record::base64(it->second.read->end());
        }
    }
    const FT_STATUS st = inner().Close(handle);
    e["st"] = st;
    {
        std::lock_guard lock(state().mutex);
        state().handles.erase(handle);
    }
    session_record::event(std::move(e));
    return st;
}

template <typename Call, typename... Args>
FT_STATUS simple(const char* name, json args, Call call, FT_HANDLE handle, Args... a) {
    const FT_STATUS st = call(handle, a...);
    json e = handle_event(name, handle, st);
    for (auto& [key, value] : args.items())
        e[key] = value;
    session_record::event(std::move(e));
    return st;
}

FT_STATUS rec_reset(FT_HANDLE h) {
    return simple("ResetDevice", json::object(), inner().ResetDevice, h);
}
template <typename Change>
void track(FT_HANDLE h, Change change) {
    std::lock_guard lock(state().mutex);
    auto it = state().handles.find(h);
    if (it != state().handles.end())
        change(it->second.echo);
}

FT_STATUS rec_purge(FT_HANDLE h, DWORD mask) {
    track(h, [](EchoTrack& echo) { echo.purge(); });
    return simple("Purge", {{"mask", mask}}, inner().Purge, h, mask);
}
FT_STATUS rec_bitmode(FT_HANDLE h, UCHAR dir, UCHAR mode) {
    track(h, [mode](EchoTrack& echo) { echo.bit_mode(mode); });
    return simple("SetBitMode", {{"dir", dir}, {"mode", mode}}, inner().SetBitMode, h, dir, mode);
}
FT_STATUS rec_set_latency(FT_HANDLE h, UCHAR ms) {
    return simple("SetLatencyTimer", {{"ms", ms}}, inner().SetLatencyTimer, h, ms);
}
FT_STATUS rec_get_latency(FT_HANDLE h, UCHAR* ms) {
    const FT_STATUS st = inner().GetLatencyTimer(h, ms);
    json e = handle_event("GetLatencyTimer", h, st);
    e["ms"] = ms ? *ms : 0;
    session_record::event(std::move(e));
    return st;
}
FT_STATUS rec_baud(FT_HANDLE h, DWORD baud) {
    return simple("SetBaudRate", {{"baud", baud}}, inner().SetBaudRate, h, baud);
}
FT_STATUS rec_chars(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity) {
    return simple("SetDataCharacteristics", {{"bits", bits}, {"stop", stop}, {"parity", parity}},
                  inner().SetDataCharacteristics, h, bits, stop, parity);
}
FT_STATUS rec_timeouts(FT_HANDLE h, DWORD rd, DWORD wr) {
    const FT_STATUS st = inner().SetTimeouts(h, rd, wr);
    if (st != FT_OK)
        return simple(
            "SetTimeouts", {{"read", rd}, {"write", wr}},
            [st](FT_HANDLE, DWORD, DWORD) { return st; }, h, rd, wr);
    std::lock_guard lock(state().mutex);
    auto it = state().handles.find(h);
    if (it != state().handles.end()) {
        it->second.read_timeout = rd;
        it->second.write_timeout = wr;
        it->second.timeouts_noted = true;
    }
    return st;
}

DWORD read_timeout_of(FT_HANDLE h) {
    std::lock_guard lock(state().mutex);
    auto it = state().handles.find(h);
    return it != state().handles.end() ? it->second.read_timeout : 0;
}
FT_STATUS rec_usb(FT_HANDLE h, DWORD in, DWORD out) {
    return simple("SetUSBParameters", {{"in", in}, {"out", out}}, inner().SetUSBParameters, h, in,
                  out);
}
FT_STATUS rec_rts_set(FT_HANDLE h) {
    return simple("SetRts", json::object(), inner().SetRts, h);
}
FT_STATUS rec_rts_clr(FT_HANDLE h) {
    return simple("ClrRts", json::object(), inner().ClrRts, h);
}
FT_STATUS rec_dtr_set(FT_HANDLE h) {
    return simple("SetDtr", json::object(), inner().SetDtr, h);
}
FT_STATUS rec_dtr_clr(FT_HANDLE h) {
    return simple("ClrDtr", json::object(), inner().ClrDtr, h);
}

FT_STATUS rec_queue(FT_HANDLE h, DWORD* rx) {
    const FT_STATUS st = inner().GetQueueStatus(h, rx);
    const long long value = st == FT_OK && rx ? static_cast<long long>(*rx) : -1 - st;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().handles.find(h);
        if (it != state().handles.end()) {
            if (it->second.last_queue == value)
                return st;
            it->second.last_queue = value;
        }
    }
    json e = handle_event("GetQueueStatus", h, st);
    e["rx"] = rx && st == FT_OK ? *rx : 0;
    session_record::event(std::move(e));
    return st;
}

void forget_queue(FT_HANDLE h) {
    std::lock_guard lock(state().mutex);
    auto it = state().handles.find(h);
    if (it != state().handles.end())
        it->second.last_queue = -1;
}

// Writes a Read or Write event with its bytes: in the handle's stream of
// that direction, in the order the events reach the recording.
void record_transfer(json e, FT_HANDLE h, bool reading, std::span<const uint8_t> bytes) {
    std::lock_guard lock(state().mutex);
    auto it = state().handles.find(h);
    json data;
    if (it != state().handles.end()) {
        auto& stream = reading ? it->second.read : it->second.written;
        if (!stream)
            stream = std::make_shared<session_record::StreamEncoder>();
        const std::vector<uint8_t> packed = stream->add(bytes);
        if (!stream->failed())
            data = {{"n", bytes.size()}, {"s", session_record::base64(packed)}};
    }
    e["data"] = data.is_null() ? session_record::encode_bytes(bytes) : std::move(data);
    session_record::event(std::move(e));
}

FT_STATUS rec_read(FT_HANDLE h, void* buffer, DWORD size, DWORD* got) {
    const FT_STATUS st = inner().Read(h, buffer, size, got);
    const DWORD n = got && st == FT_OK ? std::min(*got, size) : 0;
    // A read that found nothing says no more than the queue status did.
    if (st == FT_OK && n == 0)
        return st;
    forget_queue(h);
    json e = handle_event("Read", h, st);
    e["want"] = size;
    e["timeout"] = read_timeout_of(h);
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buffer),
                               static_cast<const uint8_t*>(buffer) + n);
    bool folded = false;
    track(h, [&](EchoTrack& echo) {
        folded = echo.sync();
        echo.fold(bytes);
    });
    if (folded)
        e["echo"] = 1;
    record_transfer(std::move(e), h, true, bytes);
    return st;
}

FT_STATUS rec_write(FT_HANDLE h, const void* buffer, DWORD size, DWORD* written) {
    const FT_STATUS st = inner().Write(h, buffer, size, written);
    const DWORD n = written ? std::min(*written, size) : 0;
    forget_queue(h);
    track(h, [&](EchoTrack& echo) {
        echo.wrote(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), n));
    });
    json e = handle_event("Write", h, st);
    e["size"] = size;
    record_transfer(std::move(e), h, false,
                    std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), n));
    return st;
}

DWORD rec_last_fault() {
    return inner().GetLastOpenFault ? inner().GetLastOpenFault() : 0;
}

const d2xx::Calls& recording_calls() {
    static const d2xx::Calls calls = [] {
        d2xx::Calls c{};
        c.CreateDeviceInfoList = &rec_create;
        c.GetDeviceInfoList = &rec_get_list;
        c.Open = &rec_open;
        c.OpenEx = &rec_open_ex;
        c.Close = &rec_close;
        c.ResetDevice = &rec_reset;
        c.Purge = &rec_purge;
        c.SetBitMode = &rec_bitmode;
        c.SetLatencyTimer = &rec_set_latency;
        c.GetLatencyTimer = &rec_get_latency;
        c.SetBaudRate = &rec_baud;
        c.SetDataCharacteristics = &rec_chars;
        c.SetTimeouts = &rec_timeouts;
        c.SetUSBParameters = &rec_usb;
        c.GetQueueStatus = &rec_queue;
        c.Read = &rec_read;
        c.Write = &rec_write;
        c.SetRts = &rec_rts_set;
        c.ClrRts = &rec_rts_clr;
        c.SetDtr = &rec_dtr_set;
        c.ClrDtr = &rec_dtr_clr;
        c.GetLastOpenFault = &rec_last_fault;
        return c;
    }();
    return calls;
}

}  // namespace

std::string location_key(DWORD location) {
    char text[16];
    std::snprintf(text, sizeof text, "loc:%08X", static_cast<unsigned>(location));
    return text;
}

RecordingLayer::RecordingLayer()
    : m_in_front((g_inner_calls = &d2xx::calls(), recording_calls())) {}
RecordingLayer::~RecordingLayer() = default;

}  // namespace d2xx_record
