#pragma once
// The replaying D2XX backend: answers the access layer's D2XX calls from a
// session recording instead of a chip. It follows what each interface said,
// not how the recorded program chunked its calls: the bytes an interface
// sent are handed out as soon as the program has written what preceded them
// in the recording (in synchronous bit-bang, one sample per written byte),
// in whatever read sizes it asks for, and every wait is answered at once. A
// written byte that differs from the recorded stream stops the replay: from
// then on every call fails, and `divergence()` names the interface, the
// offset, the expected and the written byte. A recorded failure (a pulled
// cable) comes back at the same point of the written stream.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "d2xx/calls.h"

namespace lab_replay {

struct RecordedNode {
    DWORD flags = 0, type = 0, id = 0, loc = 0;
    std::string serial, description;
};

// One interface as the recording heard it, across all its opens.
struct RecordedInterface {
    std::string key;  // "loc:00002102"
    char letter = '?';
    std::vector<uint8_t> written;  // everything the program wrote, in order
    std::vector<uint8_t> read;     // everything it read, in order
    // (bytes written before the read, bytes read after it), one per read
    std::vector<std::pair<std::size_t, std::size_t>> reads;
    struct Open {
        FT_STATUS status = FT_OK;
        DWORD fault = 0;
    };
    std::vector<Open> opens;
    // The first failure of a transfer: where in the written stream it came.
    struct Failure {
        std::size_t written = 0;
        FT_STATUS status = FT_IO_ERROR;
        std::string call;
    };
    std::optional<Failure> failure;
    UCHAR latency = 16;
};

class D2xxReplay {
public:
    // Takes the "d2xx" events of `lines` (a whole recording, header first).
    explicit D2xxReplay(const std::vector<nlohmann::json>& lines);
    ~D2xxReplay();
    D2xxReplay(const D2xxReplay&) = delete;
    D2xxReplay& operator=(const D2xxReplay&) = delete;

    // Puts this replay in front of the access layer until uninstall() or
    // destruction (one replay at a time).
    void install();
    void uninstall();

    // The first difference between what was written and the recording, as a
    // sentence; empty while there is none.
    std::string divergence() const;

    const std::map<std::string, RecordedInterface>& interfaces() const { return m_interfaces; }

    // The calls (public for the call table's plain functions).
    struct Handle;
    FT_STATUS create_list(DWORD* count);
    FT_STATUS get_list(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
    FT_STATUS open_index(int index, FT_HANDLE* handle);
    FT_STATUS open_location(DWORD loc, FT_HANDLE* handle);
    FT_STATUS close(FT_HANDLE handle);
    FT_STATUS control(FT_HANDLE handle);
    FT_STATUS set_bit_mode(FT_HANDLE handle, UCHAR mode);
    FT_STATUS purge(FT_HANDLE handle);
    FT_STATUS get_latency(FT_HANDLE handle, UCHAR* ms);
    FT_STATUS queue(FT_HANDLE handle, DWORD* rx);
    FT_STATUS read(FT_HANDLE handle, void* buffer, DWORD size, DWORD* got);
    FT_STATUS write(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* written);
    DWORD last_open_fault() const;

private:
    struct Live;
    Live* live_of(FT_HANDLE handle);
    std::size_t available(const RecordedInterface& recorded, const Live& live) const;
    FT_STATUS fault_status(const Live& live) const;
    void failure_reached(Live& live, FT_HANDLE handle);

    struct Enumeration {
        int epoch = 0;  // failures recorded before it
        FT_STATUS status = FT_OK;
        std::vector<RecordedNode> nodes;
    };
    std::vector<Enumeration> m_enumerations;
    std::map<std::string, RecordedInterface> m_interfaces;

    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Live>> m_live;
    std::map<FT_HANDLE, std::string> m_handles;
    std::vector<std::unique_ptr<int>> m_handle_cells;
    int m_epoch = 0;                      // failures replayed so far
    std::map<int, std::size_t> m_listed;  // enumerations handed out per epoch
    std::string m_divergence;
    bool m_installed = false;
    std::unique_ptr<d2xx::CallsInFront> m_in_front;
};

// `lines` with the bytes of every transfer standing by themselves instead of
// in their handle's stream, so that one event can be changed alone (tests).
std::vector<nlohmann::json> with_standalone_bytes(std::vector<nlohmann::json> lines);

}  // namespace lab_replay
