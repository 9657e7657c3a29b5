#include "lab/replay/d2xx_replay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "d2xx/record/echo_track.h"
#include "session/byte_stream.h"
#include "session/session_record.h"

namespace lab_replay {

using nlohmann::json;

struct D2xxReplay::Live {
    std::size_t written = 0;
    std::size_t read = 0;
    std::size_t opens = 0;
    bool sync_bitbang = false;
    std::size_t bitbang_written = 0;  // where the bit-bang run began
    std::size_t bitbang_read = 0;
    std::optional<FT_STATUS> failed;  // the recorded failure has come
};

namespace {

std::atomic<D2xxReplay*> g_replay{nullptr};
thread_local std::vector<RecordedNode> t_nodes;
thread_local DWORD t_open_fault = 0;

DWORD parse_location(const std::string& key) {
    if (key.rfind("loc:", 0) != 0)
        return 0;
    return static_cast<DWORD>(std::strtoul(key.c_str() + 4, nullptr, 16));
}

std::string key_of(DWORD loc) {
    char text[16];
    std::snprintf(text, sizeof text, "loc:%08X", static_cast<unsigned>(loc));
    return text;
}

D2xxReplay& replay() {
    return *g_replay.load();
}

FT_STATUS r_create(DWORD* count) {
    return replay().create_list(count);
}
FT_STATUS r_get(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
    return replay().get_list(nodes, count);
}
FT_STATUS r_open(int index, FT_HANDLE* handle) {
    return replay().open_index(index, handle);
}
FT_STATUS r_open_ex(void* arg, DWORD flags, FT_HANDLE* handle) {
    if (flags != FT_OPEN_BY_LOCATION)
        return FT_INVALID_PARAMETER;
    return replay().open_location(
        static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg) & 0xFFFFFFFFu), handle);
}
FT_STATUS r_close(FT_HANDLE h) {
    return replay().close(h);
}
FT_STATUS r_control(FT_HANDLE h) {
    return replay().control(h);
}
FT_STATUS r_purge(FT_HANDLE h, DWORD) {
    return replay().purge(h);
}
FT_STATUS r_bitmode(FT_HANDLE h, UCHAR, UCHAR mode) {
    return replay().set_bit_mode(h, mode);
}
FT_STATUS r_set_latency(FT_HANDLE h, UCHAR) {
    return replay().control(h);
}
FT_STATUS r_get_latency(FT_HANDLE h, UCHAR* ms) {
    return replay().get_latency(h, ms);
}
FT_STATUS r_baud(FT_HANDLE h, DWORD) {
    return replay().control(h);
}
FT_STATUS r_chars(FT_HANDLE h, UCHAR, UCHAR, UCHAR) {
    return replay().control(h);
}
FT_STATUS r_timeouts(FT_HANDLE h, DWORD, DWORD) {
    return replay().control(h);
}
FT_STATUS r_usb(FT_HANDLE h, DWORD, DWORD) {
    return replay().control(h);
}
FT_STATUS r_queue(FT_HANDLE h, DWORD* rx) {
    return replay().queue(h, rx);
}
FT_STATUS r_read(FT_HANDLE h, void* b, DWORD n, DWORD* got) {
    return replay().read(h, b, n, got);
}
FT_STATUS r_write(FT_HANDLE h, const void* b, DWORD n, DWORD* written) {
    return replay().write(h, b, n, written);
}
DWORD r_last_fault() {
    return replay().last_open_fault();
}

const d2xx::Calls kReplayCalls = {
    &r_create,   &r_get,     &r_open,        &r_open_ex,     &r_close, &r_control,
    &r_purge,    &r_bitmode, &r_set_latency, &r_get_latency, &r_baud,  &r_chars,
    &r_timeouts, &r_usb,     &r_queue,       &r_read,        &r_write, &r_control,
    &r_control,  &r_control, &r_control,     &r_last_fault,
};

}  // namespace

namespace {

// The bytes of the Read and Write events, in their order: from their
// handle's stream of that direction (joined and decompressed first), or
// standing by themselves.
class TransferBytes {
public:
    explicit TransferBytes(const std::vector<json>& lines) {
        std::map<std::pair<int, bool>, std::vector<uint8_t>> packed;
        auto join = [&](int h, bool reading, const std::string& text) {
            const std::vector<uint8_t> piece = session_record::unbase64(text);
            auto& all = packed[{h, reading}];
            all.insert(all.end(), piece.begin(), piece.end());
        };
        for (const json& e : lines) {
            if (e.value("k", "") != "d2xx")
                continue;
            const int h = e.value("h", 0);
            if (e.contains("data") && e["data"].contains("s"))
                join(h, e.value("call", "") == "Read", e["data"]["s"].get<std::string>());
            if (e.contains("tail_w"))
                join(h, false, e["tail_w"].get<std::string>());
            if (e.contains("tail_r"))
                join(h, true, e["tail_r"].get<std::string>());
        }
        for (auto& [key, bytes] : packed)
            m_streams[key].bytes = session_record::decompress_stream(bytes);
    }
    std::vector<uint8_t> of(const json& e) {
        const json& data = e.at("data");
        if (!data.contains("s"))
            return session_record::decode_bytes(data);
        Stream& stream = m_streams[{e.value("h", 0), e.value("call", "") == "Read"}];
        const std::size_t n = data.value("n", std::size_t{0});
        // A recording cut short (a killed program) ends its last streams early.
        const std::size_t take = std::min(n, stream.bytes.size() - stream.at);
        std::vector<uint8_t> bytes(
            stream.bytes.begin() + static_cast<std::ptrdiff_t>(stream.at),
            stream.bytes.begin() + static_cast<std::ptrdiff_t>(stream.at + take));
        stream.at += take;
        return bytes;
    }

private:
    struct Stream {
        std::vector<uint8_t> bytes;
        std::size_t at = 0;
    };
    std::map<std::pair<int, bool>, Stream> m_streams;
};

}  // namespace

std::vector<json> with_standalone_bytes(std::vector<json> lines) {
    TransferBytes bytes(lines);
    for (json& e : lines) {
        if (e.value("k", "") != "d2xx")
            continue;
        if (e.contains("data"))
            e["data"] = session_record::encode_bytes(bytes.of(e));
        e.erase("tail_w");
        e.erase("tail_r");
    }
    return lines;
}

D2xxReplay::D2xxReplay(const std::vector<json>& lines) {
    TransferBytes transfer_bytes(lines);
    // Which interface each recorded handle was.
    std::map<int, std::string> handles;
    std::map<int, d2xx_record::EchoTrack> echoes;  // as the recorder kept them
    int epoch = 0;
    std::optional<Enumeration> pending;
    auto iface = [this](const std::string& key) -> RecordedInterface& {
        RecordedInterface& i = m_interfaces[key];
        i.key = key;
        return i;
    };
    for (const json& e : lines) {
        if (e.value("k", "") != "d2xx")
            continue;
        const std::string call = e.value("call", "");
        const FT_STATUS st = e.value("st", FT_STATUS{FT_OK});
        if (call == "CreateDeviceInfoList") {
            pending = Enumeration{epoch, st, {}};
            if (st != FT_OK)
                m_enumerations.push_back(*std::exchange(pending, std::nullopt));
            continue;
        }
        if (call == "GetDeviceInfoList") {
            Enumeration list = pending ? *pending : Enumeration{epoch, st, {}};
            pending.reset();
            for (const json& n : e.value("nodes", json::array())) {
                RecordedNode node;
                node.flags = n.value("flags", DWORD{0});
                node.type = n.value("type", DWORD{0});
                node.id = n.value("id", DWORD{0});
                node.loc = parse_location(n.value("loc", ""));
                node.serial = n.value("serial", "");
                node.description = n.value("desc", "");
                RecordedInterface& i = iface(key_of(node.loc));
                if (node.description.size() > 1 &&
                    node.description[node.description.size() - 2] == ' ')
                    i.letter = node.description.back();
                list.nodes.push_back(std::move(node));
            }
            m_enumerations.push_back(std::move(list));
            continue;
        }
        const std::string loc = e.value("loc", "");
        if (call == "Open" || call == "OpenEx") {
            if (loc.empty())
                continue;
            RecordedInterface& i = iface(loc);
            i.opens.push_back({st, e.value("fault", DWORD{0})});
            if (st == FT_OK)
                handles[e.value("h", 0)] = loc;
            continue;
        }
        auto h = handles.find(e.value("h", 0));
        if (h == handles.end())
            continue;
        RecordedInterface& i = iface(h->second);
        d2xx_record::EchoTrack& echo = echoes[h->first];
        if (call == "SetBitMode")
            echo.bit_mode(e.value("mode", 0u));
        if (call == "Purge")
            echo.purge();
        if (call == "GetLatencyTimer" && st == FT_OK)
            i.latency = e.value("ms", UCHAR{16});
        if (call == "Write" && e.contains("data")) {
            const std::vector<uint8_t> bytes = transfer_bytes.of(e);
            echo.wrote(bytes);
            if (st != FT_OK && !i.failure) {
                i.failure = RecordedInterface::Failure{i.written.size() + bytes.size(), st, call};
                ++epoch;
            }
            i.written.insert(i.written.end(), bytes.begin(), bytes.end());
        } else if (call == "Read" && e.contains("data")) {
            std::vector<uint8_t> bytes = transfer_bytes.of(e);
            echo.fold(bytes);
            i.read.insert(i.read.end(), bytes.begin(), bytes.end());
            if (!bytes.empty())
                i.reads.emplace_back(i.written.size(), i.read.size());
            if (st != FT_OK && !i.failure) {
                i.failure = RecordedInterface::Failure{i.written.size(), st, call};
                ++epoch;
            }
        } else if (st != FT_OK && !i.failure && call != "Close") {
            i.failure = RecordedInterface::Failure{i.written.size(), st, call};
            ++epoch;
        }
    }
    if (pending)
        m_enumerations.push_back(*pending);
    for (auto& [key, i] : m_interfaces)
        m_live[key] = std::make_unique<Live>();
}

D2xxReplay::~D2xxReplay() {
    uninstall();
}

void D2xxReplay::install() {
    D2xxReplay* expected = nullptr;
    if (!g_replay.compare_exchange_strong(expected, this))
        throw std::runtime_error("another replay is installed");
    m_in_front = std::make_unique<d2xx::CallsInFront>(kReplayCalls);
    m_installed = true;
}

void D2xxReplay::uninstall() {
    if (!m_installed)
        return;
    m_in_front.reset();
    g_replay = nullptr;
    m_installed = false;
}

std::string D2xxReplay::divergence() const {
    std::lock_guard lock(m_mutex);
    return m_divergence;
}

D2xxReplay::Live* D2xxReplay::live_of(FT_HANDLE handle) {
    auto it = m_handles.find(handle);
    if (it == m_handles.end())
        return nullptr;
    return m_live[it->second].get();
}

FT_STATUS D2xxReplay::create_list(DWORD* count) {
    if (!count)
        return FT_INVALID_PARAMETER;
    std::lock_guard lock(m_mutex);
    // The k-th listing since the last failure gets the k-th one recorded
    // after that failure (the last of them once they run out).
    std::vector<const Enumeration*> of_epoch;
    for (const Enumeration& e : m_enumerations)
        if (e.epoch == m_epoch)
            of_epoch.push_back(&e);
    if (of_epoch.empty())
        for (const Enumeration& e : m_enumerations)
            if (e.epoch <= m_epoch)
                of_epoch.push_back(&e);
    if (of_epoch.empty()) {
        t_nodes.clear();
        *count = 0;
        return FT_OK;
    }
    std::size_t& k = m_listed[m_epoch];
    const Enumeration& e = *of_epoch[std::min(k, of_epoch.size() - 1)];
    ++k;
    t_nodes = e.nodes;
    *count = static_cast<DWORD>(t_nodes.size());
    return e.status;
}

FT_STATUS D2xxReplay::get_list(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
    if (!nodes || !count)
        return FT_INVALID_PARAMETER;
    const DWORD n = std::min<DWORD>(*count ? *count : static_cast<DWORD>(t_nodes.size()),
                                    static_cast<DWORD>(t_nodes.size()));
    for (DWORD i = 0; i < n; ++i) {
        FT_DEVICE_LIST_INFO_NODE& out = nodes[i];
        std::memset(&out, 0, sizeof out);
        const RecordedNode& in = t_nodes[i];
        out.Flags = in.flags;
        out.Type = in.type;
        out.ID = in.id;
        out.LocId = in.loc;
        std::strncpy(out.SerialNumber, in.serial.c_str(), sizeof out.SerialNumber - 1);
        std::strncpy(out.Description, in.description.c_str(), sizeof out.Description - 1);
    }
    *count = n;
    return FT_OK;
}

FT_STATUS D2xxReplay::open_index(int index, FT_HANDLE* handle) {
    if (index < 0 || static_cast<std::size_t>(index) >= t_nodes.size()) {
        t_open_fault = FT_OPEN_FAULT_GONE;
        return FT_DEVICE_NOT_FOUND;
    }
    return open_location(t_nodes[static_cast<std::size_t>(index)].loc, handle);
}

FT_STATUS D2xxReplay::open_location(DWORD loc, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    std::lock_guard lock(m_mutex);
    const std::string key = key_of(loc);
    auto it = m_interfaces.find(key);
    if (!m_divergence.empty() || it == m_interfaces.end() || it->second.opens.empty()) {
        t_open_fault = FT_OPEN_FAULT_GONE;
        return FT_DEVICE_NOT_FOUND;
    }
    Live& live = *m_live[key];
    const auto& opens = it->second.opens;
    // Past the recorded opens, an interface that failed (a pulled cable)
    // stays gone.
    if (live.opens >= opens.size() && live.failed) {
        t_open_fault = FT_OPEN_FAULT_GONE;
        return FT_DEVICE_NOT_FOUND;
    }
    const RecordedInterface::Open& open = opens[std::min(live.opens, opens.size() - 1)];
    ++live.opens;
    t_open_fault = open.fault;
    if (open.status != FT_OK)
        return open.status;
    live.sync_bitbang = false;
    m_handle_cells.push_back(std::make_unique<int>(0));
    *handle = m_handle_cells.back().get();
    m_handles[*handle] = key;
    return FT_OK;
}

FT_STATUS D2xxReplay::close(FT_HANDLE handle) {
    std::lock_guard lock(m_mutex);
    return m_handles.erase(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS D2xxReplay::fault_status(const Live& live) const {
    if (!m_divergence.empty())
        return FT_IO_ERROR;
    if (live.failed)
        return *live.failed;
    return FT_OK;
}

FT_STATUS D2xxReplay::control(FT_HANDLE handle) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live)
        return FT_INVALID_HANDLE;
    failure_reached(*live, handle);
    return fault_status(*live);
}

void D2xxReplay::failure_reached(Live& live, FT_HANDLE handle) {
    // A failure recorded on a call that moves no bytes comes once the
    // program has written as much as it had then.
    const RecordedInterface& recorded = m_interfaces.at(m_handles.at(handle));
    if (!live.failed && recorded.failure && recorded.failure->call != "Read" &&
        recorded.failure->call != "Write" && live.written >= recorded.failure->written) {
        live.failed = recorded.failure->status;
        ++m_epoch;
    }
}

FT_STATUS D2xxReplay::set_bit_mode(FT_HANDLE handle, UCHAR mode) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live)
        return FT_INVALID_HANDLE;
    live->sync_bitbang = mode == FT_BITMODE_SYNC_BITBANG;
    live->bitbang_written = live->written;
    live->bitbang_read = live->read;
    failure_reached(*live, handle);
    return fault_status(*live);
}

FT_STATUS D2xxReplay::purge(FT_HANDLE handle) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live)
        return FT_INVALID_HANDLE;
    // What the chip held is gone: its samples so far are no longer owed.
    live->bitbang_written = live->written;
    live->bitbang_read = live->read;
    failure_reached(*live, handle);
    return fault_status(*live);
}

FT_STATUS D2xxReplay::get_latency(FT_HANDLE handle, UCHAR* ms) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live)
        return FT_INVALID_HANDLE;
    if (ms)
        *ms = m_interfaces.at(m_handles.at(handle)).latency;
    return fault_status(*live);
}

std::size_t D2xxReplay::available(const RecordedInterface& recorded, const Live& live) const {
    // What the interface had said once the program had written this much.
    auto after = std::upper_bound(
        recorded.reads.begin(), recorded.reads.end(), live.written,
        [](std::size_t w, const std::pair<std::size_t, std::size_t>& r) { return w < r.first; });
    std::size_t said = after == recorded.reads.begin() ? 0 : std::prev(after)->second;
    // In synchronous bit-bang every written byte is answered by one sample.
    if (live.sync_bitbang)
        said = std::max(said, live.bitbang_read + (live.written - live.bitbang_written));
    return std::min(said, recorded.read.size());
}

FT_STATUS D2xxReplay::queue(FT_HANDLE handle, DWORD* rx) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live || !rx)
        return live ? FT_INVALID_PARAMETER : FT_INVALID_HANDLE;
    failure_reached(*live, handle);
    if (const FT_STATUS st = fault_status(*live); st != FT_OK)
        return st;
    const RecordedInterface& recorded = m_interfaces.at(m_handles.at(handle));
    const std::size_t avail = available(recorded, *live);
    *rx = static_cast<DWORD>(avail > live->read ? avail - live->read : 0);
    return FT_OK;
}

FT_STATUS D2xxReplay::read(FT_HANDLE handle, void* buffer, DWORD size, DWORD* got) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live || !got || (!buffer && size))
        return live ? FT_INVALID_PARAMETER : FT_INVALID_HANDLE;
    *got = 0;
    if (const FT_STATUS st = fault_status(*live); st != FT_OK)
        return st;
    const RecordedInterface& recorded = m_interfaces.at(m_handles.at(handle));
    if (recorded.failure && recorded.failure->call == "Read" &&
        live->written >= recorded.failure->written && live->read >= available(recorded, *live)) {
        live->failed = recorded.failure->status;
        ++m_epoch;
        return *live->failed;
    }
    const std::size_t avail = available(recorded, *live);
    const std::size_t n = std::min<std::size_t>(size, avail > live->read ? avail - live->read : 0);
    std::memcpy(buffer, recorded.read.data() + live->read, n);
    live->read += n;
    *got = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS D2xxReplay::write(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* written) {
    std::lock_guard lock(m_mutex);
    Live* live = live_of(handle);
    if (!live || !written || (!buffer && size))
        return live ? FT_INVALID_PARAMETER : FT_INVALID_HANDLE;
    *written = 0;
    if (const FT_STATUS st = fault_status(*live); st != FT_OK)
        return st;
    const RecordedInterface& recorded = m_interfaces.at(m_handles.at(handle));
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::size_t limit = recorded.written.size();
    const bool fails_here = recorded.failure && recorded.failure->call == "Write" &&
                            live->written + size >= recorded.failure->written &&
                            recorded.failure->written >= live->written;
    if (fails_here)
        limit = recorded.failure->written;
    for (DWORD i = 0; i < size; ++i) {
        const std::size_t at = live->written + i;
        if (fails_here && at >= limit)
            break;
        if (at >= recorded.written.size() || recorded.written[at] != bytes[i]) {
            char text[256];
            const std::string letter =
                recorded.letter == '?' ? std::string() : std::string(1, recorded.letter) + " ";
            if (at >= recorded.written.size())
                std::snprintf(text, sizeof text,
                              "interface %s(%s), offset %zu: expected the end of the recorded "
                              "writes, got 0x%02X",
                              letter.c_str(), recorded.key.c_str(), at, bytes[i]);
            else
                std::snprintf(
                    text, sizeof text, "interface %s(%s), offset %zu: expected 0x%02X, got 0x%02X",
                    letter.c_str(), recorded.key.c_str(), at, recorded.written[at], bytes[i]);
            m_divergence = text;
            live->written = at;
            *written = i;
            return FT_IO_ERROR;
        }
    }
    if (fails_here) {
        const std::size_t accepted = limit - live->written;
        live->written = limit;
        *written = static_cast<DWORD>(accepted);
        live->failed = recorded.failure->status;
        ++m_epoch;
        return *live->failed;
    }
    live->written += size;
    *written = size;
    return FT_OK;
}

DWORD D2xxReplay::last_open_fault() const {
    return t_open_fault;
}

}  // namespace lab_replay
