#pragma once
// The D2XX recording layer: stands in front of the linked backend while a
// session records, passes every call on unchanged and writes it down (its
// arguments, the bytes written and read, the status and the time) as "d2xx"
// events of the session recording (platform/session).
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "d2xx/calls.h"
#include "session/session_record.h"

namespace d2xx_record {

// Records the access layer's D2XX calls for the life of the object. Needs an
// installed session_record::Recorder to write anything; one at a time.
class RecordingLayer {
public:
    RecordingLayer();
    ~RecordingLayer();
    RecordingLayer(const RecordingLayer&) = delete;
    RecordingLayer& operator=(const RecordingLayer&) = delete;

private:
    d2xx::CallsInFront m_in_front;
};

// A whole session recording for a program's run (--record FILE): the
// recorder, installed for the process, and the D2XX layer in front of the
// access layer. Throws std::runtime_error when the file cannot be written.
class SessionRecording {
public:
    SessionRecording(const std::filesystem::path& file, nlohmann::json header)
        : m_recorder(file, std::move(header)), m_installed(m_recorder) {}
    // Writes the ending; nothing is recorded after it.
    void finish(nlohmann::json outcome) { m_recorder.finish(std::move(outcome)); }

private:
    session_record::Recorder m_recorder;
    session_record::Installed m_installed;
    RecordingLayer m_d2xx;
};

// "loc:" and eight upper-case hexadecimal digits, as the access layer names
// a location.
std::string location_key(DWORD location);

}  // namespace d2xx_record
