#pragma once
// The device a thread works for, as the run log names it at the head of each
// line the thread writes ("[FT5KORV1A loc:00002101] "), so that the lines of
// several devices updated at once can be told apart. Held for a scope; the
// tag before it comes back when the scope ends. A thread started for the
// device takes the tag with it (with_log_device).
#include <string>
#include <utility>

namespace korvan::util {

namespace detail {
inline thread_local std::string t_log_device;
}

// This thread's device tag; empty when it works for no device in particular.
inline const std::string& log_device() {
    return detail::t_log_device;
}

class LogDevice {
public:
    explicit LogDevice(std::string tag)
        : m_previous(std::exchange(detail::t_log_device, std::move(tag))) {}
    ~LogDevice() { detail::t_log_device = std::move(m_previous); }
    LogDevice(const LogDevice&) = delete;
    LogDevice& operator=(const LogDevice&) = delete;

private:
    std::string m_previous;
};

// `work`, to run on another thread under the calling thread's device tag.
template <typename Work>
auto with_log_device(Work work) {
    return [tag = log_device(), work = std::move(work)](auto&&... args) mutable {
        const LogDevice scope(tag);
        return work(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace korvan::util
