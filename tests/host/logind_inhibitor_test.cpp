// The sleep and shutdown lock against a logind of the test's own on a private
// system bus: held while the lock lives, released with it, and what happens
// where logind is absent or refuses.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/logind_inhibitor.h"
#include "host/sleep_inhibitor.h"
#include "support/log_capture.h"
#include "support/logind_stand_in.h"
#include "support/scoped_env.h"

namespace {

using korvan::host::LogindInhibitor;
using korvan::test::LogindStandIn;
using Status = LogindInhibitor::Status;

constexpr const char* kNoBus = "unix:path=/nonexistent/korvan-test/system_bus_socket";

// `bus`: the stand-in in `mode`, or none for a machine without a system bus;
// the program's system bus is that one for the rest of the scope.
#define KORVAN_START_BUS(bus, mode)                                         \
    std::unique_ptr<LogindStandIn> bus;                                     \
    try {                                                                   \
        if (const std::optional<LogindStandIn::Mode> bus##_mode = (mode))   \
            bus = std::make_unique<LogindStandIn>(*bus##_mode);             \
    } catch (const std::exception& e) {                                     \
        GTEST_SKIP() << "no private system bus for the test: " << e.what(); \
    }                                                                       \
    korvan::test::ScopedEnv bus##_address("DBUS_SYSTEM_BUS_ADDRESS", bus ? bus->address() : kNoBus)

TEST(LogindInhibitor, HoldsTheBlockLockUntilDestroyed) {
    KORVAN_START_BUS(bus, LogindStandIn::Mode::answer);
    {
        const LogindInhibitor lock("Updating the firmware of a device");
        EXPECT_EQ(lock.status(), Status::held) << lock.why_not();
        EXPECT_TRUE(lock.why_not().empty());
        EXPECT_EQ(bus->held(), 1);
        ASSERT_EQ(bus->requests().size(), 1u);
        const auto request = bus->requests()[0];
        EXPECT_EQ(request.what, "sleep:shutdown");
        EXPECT_EQ(request.who, "KorvanUpdater");
        EXPECT_EQ(request.why, "Updating the firmware of a device");
        EXPECT_EQ(request.mode, "block");
    }
    EXPECT_TRUE(bus->await_released());
}

TEST(LogindInhibitor, AbsentOrRefusingLogindHoldsNothing) {
    struct Case {
        const char* name;
        std::optional<LogindStandIn::Mode> mode;
        Status status;
    };
    const Case cases[] = {
        {"no system bus", std::nullopt, Status::absent},
        {"bus without logind", LogindStandIn::Mode::no_logind, Status::absent},
        {"logind refuses", LogindStandIn::Mode::refuse, Status::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KORVAN_START_BUS(bus, c.mode);
        const LogindInhibitor lock("reason");
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.status(), c.status);
        EXPECT_FALSE(lock.why_not().empty());
    }
}

// One session, several runs: an absent logind is told once, a refusal at
// every run.
TEST(SleepInhibitor, TellsAnAbsentLogindOnce) {
    struct Case {
        const char* name;
        std::optional<LogindStandIn::Mode> mode;
        const char* line;
        std::size_t times;
    };
    const Case cases[] = {
        {"no system bus", std::nullopt, "logind is not available", 1},
        {"bus without logind", LogindStandIn::Mode::no_logind, "logind is not available", 1},
        {"logind refuses", LogindStandIn::Mode::refuse, "logind gave no sleep inhibitor", 3},
        {"logind answers", LogindStandIn::Mode::answer, "held off by logind", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KORVAN_START_BUS(bus, c.mode);
        korvan::test::LogCapture log;
        korvan::host::SleepInhibitor inhibitor;
        for (int run = 0; run < 3; ++run)
            EXPECT_NE(inhibitor.hold("reason"), nullptr);
        const std::string text = log.text();
        std::size_t times = 0;
        for (auto at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1))
            ++times;
        EXPECT_EQ(times, c.times) << text;
    }
}

}  // namespace
