// Lists interface A of the maker's chips through the FTDI access layer and
// the usb backend module, as the product does, and opens the location given;
// the permission test runs it as another user against the test's bus.
#include <cstdio>
#include <string>

#include "ftdi/ftdi.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    ftdi_context* ftdi = ftdi_new();
    if (!ftdi)
        return 2;
    ftdi_init(ftdi);
    ftdi_set_interface(ftdi, INTERFACE_A);
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(ftdi, &list, 0x0403, 0x6010) > 0)
        for (auto* entry = list; entry; entry = entry->next) {
            char key[32];
            if (ftdi_usb_get_location(entry->dev, key, sizeof key) > 0)
                std::printf("listed %s\n", key);
        }
    ftdi_list_free(&list);
    std::fflush(stdout);
    const int open = ftdi_usb_open_location(ftdi, 0x0403, 0x6010, argv[1]);
    std::printf("open %d\n", open);
    if (open == 0)
        ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
    return 0;
}
