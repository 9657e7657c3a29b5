/*
 * Turns the life of one telnet connection into recorded events that share a connection number.
 * Received text leaves its last 64 characters in a tail, and the next sent text is checked against
 * that tail to decide whether it is a password to be masked before it is recorded.
 */
#include "session/telnet_transcript.h"

#include <atomic>
#include <cctype>

#include "session/session_record.h"

namespace session_record {

namespace {

std::atomic<int> g_next_connection{1};

bool asks_for_password(const std::string& tail) {
    std::string text = tail;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.size() >= 9 && lower.compare(lower.size() - 9, 9, "password:") == 0;
}

}  // namespace

TelnetTranscript::TelnetTranscript() {
    // Numbers start at 1, so m_id stays 0 without a recorder, and this object then records nothing
    // even if one is installed later.
    if (active())
        m_id = g_next_connection++;
}

TelnetTranscript::~TelnetTranscript() {
    if (m_id && m_open)
        event({{"k", "telnet"}, {"c", m_id}, {"ev", "closed"}});
}

void TelnetTranscript::connecting(const std::string& host, const std::string& port) {
    if (m_id)
        event({{"k", "telnet"}, {"c", m_id}, {"ev", "connect"}, {"host", host}, {"port", port}});
}

void TelnetTranscript::connected() {
    m_open = true;
    if (m_id)
        event({{"k", "telnet"}, {"c", m_id}, {"ev", "connected"}});
}

void TelnetTranscript::failed(const std::string& what) {
    if (m_id)
        event({{"k", "telnet"}, {"c", m_id}, {"ev", "failed"}, {"error", redact(what)}});
}

void TelnetTranscript::sent(const std::string& text) {
    if (!m_id)
        return;
    std::string recorded = text;
    if (asks_for_password(m_tail)) {
        std::string secret = text;
        // Line ends stay outside the marker, so "abc\r\n" is recorded as the marker followed by
        // "\r\n".
        while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
            secret.pop_back();
        add_secret(secret);
        recorded = kSecretMarker + text.substr(secret.size());
    }
    // Forgets the answered prompt, or the next line sent would be masked too.
    m_tail.clear();
    event({{"k", "telnet"}, {"c", m_id}, {"ev", "sent"}, {"text", redact(recorded)}});
}

void TelnetTranscript::received(const std::string& text) {
    if (!m_id)
        return;
    // A prompt may arrive in pieces, such as "Pass" and then "word: ".
    m_tail += text;
    if (m_tail.size() > 64)
        m_tail.erase(0, m_tail.size() - 64);
    event({{"k", "telnet"}, {"c", m_id}, {"ev", "received"}, {"text", redact(text)}});
}

}  // namespace session_record
