#pragma once
// Simulates a programming run of about nine seconds: what a component gets
// when its method names none of the real flashers.
#include <chrono>

#include "flash/iflasher.h"

class DummyFlasher : public IFlasher {
public:
    bool flash(const std::string& path) override;

    // Length of one simulated step; tests shorten it.
    std::chrono::milliseconds m_step = std::chrono::milliseconds(100);
};
