// The lock that keeps two copies of the program off one device: a second
// holder of any of its identities is refused with the first one's name,
// nothing is half-taken, and a holder that dies lets go at once.
#include "host/device_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

using korvan::host::DeviceBusy;
using korvan::host::DeviceLock;
using korvan::test::TempDir;

namespace {

TEST(DeviceLock, ASecondHolderOfAnyIdentityIsToldWhoHoldsTheDevice) {
    TempDir dir("korvan-locks");
    DeviceLock first(dir.path(), {"FT5KORV1A", "LOC:00002101"});
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        const char* busy;  // the id refused
    } cases[] = {
        {"the same serial", {"FT5KORV1A"}, "FT5KORV1A"},
        {"the same location through another interface's serial",
         {"FT5KORV1B", "LOC:00002101"},
         "LOC:00002101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DeviceLock second(dir.path(), c.ids);
            ADD_FAILURE() << "taken twice";
        } catch (const DeviceBusy& e) {
            EXPECT_EQ(e.id(), c.busy);
            EXPECT_NE(e.holder().find("(process " + std::to_string(::getpid()) + ")"),
                      std::string::npos)
                << e.holder();
            EXPECT_NE(std::string(e.what()).find("is being updated by"), std::string::npos);
        }
    }
    // The refused attempt let go of the id it had taken before the busy one.
    DeviceLock other_interface(dir.path(), {"FT5KORV1B"});
}

TEST(DeviceLock, AHolderThatIsKilledLetsGoAndAnIdCannotNameAPath) {
    TempDir dir("korvan-locks");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        DeviceLock held(dir.path(), {"net:127.0.0.1:10023"});
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    EXPECT_THROW(DeviceLock(dir.path(), {"net:127.0.0.1:10023"}), DeviceBusy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    DeviceLock after(dir.path(), {"net:127.0.0.1:10023"});
    ::close(ready[0]);
    ::close(ready[1]);
    // Whatever an id holds, its lock file stays inside the folder.
    for (const char* id : {"../../etc/passwd", "/absolute", "a/b"}) {
        const auto file = korvan::host::device_lock_file(dir.path(), id);
        EXPECT_EQ(file.parent_path(), dir.path()) << id;
    }
}

}  // namespace
