#pragma once
// Simulates a programming run of about nine seconds without touching any
// device: the flasher of the lab's dummy family (method "dummyflasher"),
// which only lab and test programs register.
#include <chrono>

#include "flash/iflasher.h"

class DummyFlasher : public IFlasher {
public:
    bool flash(const std::string& path) override;

    // Length of one simulated step; tests shorten it.
    std::chrono::milliseconds m_step = std::chrono::milliseconds(100);
};
