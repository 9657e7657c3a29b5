// The main of the tests that plug devices into the emulated USB bus: they
// run under umockdev's preload library, started again with it if need be.
#include <gtest/gtest.h>

#include "lab/usb/umockdev_preload.h"

int main(int argc, char** argv) {
    korvan::usb_lab::run_under_umockdev_preload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
