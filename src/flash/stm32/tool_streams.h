#pragma once
// Where the bootloader tool prints while it runs on a thread: standard output
// and error, unless whoever runs it on that thread gives streams of its own,
// so that several tools (several devices) run side by side, each heard apart.
#include <cstdio>

FILE* stm32_out();
FILE* stm32_err();

// The tool run on this thread prints to `out` and `err` while this lives.
class Stm32ToolStreams {
public:
    Stm32ToolStreams(FILE* out, FILE* err);
    ~Stm32ToolStreams();
    Stm32ToolStreams(const Stm32ToolStreams&) = delete;
    Stm32ToolStreams& operator=(const Stm32ToolStreams&) = delete;

private:
    FILE* m_out;
    FILE* m_err;
};
