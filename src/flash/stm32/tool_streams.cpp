/*
 * Two thread-local pointers override the standard streams; each guard saves the pair it replaces
 * and restores it, so nested guards must end in reverse order.
 */
#include "flash/stm32/tool_streams.h"

namespace {

thread_local FILE* t_out = nullptr;
thread_local FILE* t_err = nullptr;

}  // namespace

FILE* stm32_out() {
    return t_out ? t_out : stdout;
}

FILE* stm32_err() {
    return t_err ? t_err : stderr;
}

Stm32ToolStreams::Stm32ToolStreams(FILE* out, FILE* err) : m_out(t_out), m_err(t_err) {
    t_out = out;
    t_err = err;
}

Stm32ToolStreams::~Stm32ToolStreams() {
    t_out = m_out;
    t_err = m_err;
}
