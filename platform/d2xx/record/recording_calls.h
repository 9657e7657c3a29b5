#pragma once
// The D2XX recording layer: stands in front of the linked backend while a
// session records, passes every call on unchanged and writes it down (its
// arguments, the bytes written and read, the status and the time) as "d2xx"
// events of the session recording (platform/session).
#include <string>

#include "d2xx/calls.h"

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

// "loc:" and eight upper-case hexadecimal digits, as the access layer names
// a location.
std::string location_key(DWORD location);

}  // namespace d2xx_record
