#pragma once
// The telnet dialogue of one connection, as a session recording keeps it:
// "telnet" events with the connection's number, what was sent and what was
// received, as the client saw it. The line sent after a password prompt is
// a secret: the recording has the marker instead, also wherever the text
// comes back later (an echo).
#include <string>

namespace session_record {

class TelnetTranscript {
public:
    TelnetTranscript();
    ~TelnetTranscript();  // the connection's end
    TelnetTranscript(const TelnetTranscript&) = delete;
    TelnetTranscript& operator=(const TelnetTranscript&) = delete;

    void connecting(const std::string& host, const std::string& port);
    void connected();
    void failed(const std::string& what);
    void sent(const std::string& text);
    void received(const std::string& text);

private:
    int m_id = 0;
    bool m_open = false;
    std::string m_tail;  // the end of what was received last
};

}  // namespace session_record
