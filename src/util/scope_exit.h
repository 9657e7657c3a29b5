#pragma once
// Runs a function when the scope it was made in ends, however it ends: the
// undo of a step that must not outlive it (a registration, a busy flag).
#include <utility>

namespace korvan::util {

template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F undo) : m_undo(std::move(undo)) {}
    ~ScopeExit() { m_undo(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_undo;
};

}  // namespace korvan::util
