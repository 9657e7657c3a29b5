#pragma once
// The open handles of a D2XX backend: opaque FT_HANDLE values mapped to the
// backend's own objects, so that a closed or made-up handle is refused rather
// than dereferenced. Safe from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "d2xx/d2xx.h"

namespace d2xx {

template <class T>
class HandleTable {
public:
    FT_HANDLE add(std::shared_ptr<T> object) {
        std::lock_guard lock(m_mutex);
        const FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(m_next);
        m_next += 0x10;
        m_open.emplace(handle, std::move(object));
        return handle;
    }

    // The object behind `handle`; null for a handle that is not open.
    std::shared_ptr<T> find(FT_HANDLE handle) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_open.find(handle);
        return it == m_open.end() ? nullptr : it->second;
    }

    // Takes `handle` out of the table and returns its object; null when it was not open.
    std::shared_ptr<T> remove(FT_HANDLE handle) {
        std::lock_guard lock(m_mutex);
        const auto it = m_open.find(handle);
        if (it == m_open.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        m_open.erase(it);
        return object;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<FT_HANDLE, std::shared_ptr<T>> m_open;
    std::uintptr_t m_next = 0x1000;
};

}  // namespace d2xx
