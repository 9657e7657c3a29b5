#pragma once
// A TCP port on 127.0.0.1 that nobody answers on for as long as this lives:
// it is bound but never listened on, so connecting is refused and no other
// process can take it. A lab without its Dante module names it in its
// catalog, so the Dante connection is missing as on a device without network
// and never reaches another lab's module.
namespace lab {

class UnansweredPort {
public:
    UnansweredPort();  // throws std::runtime_error
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace lab
