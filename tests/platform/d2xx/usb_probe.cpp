// Links the FTDI access layer with the usb backend module, as the product
// does, and lists the chips through the layer. The isolation test inspects
// this program and runs it.
#include <cstdio>

#include "ftdi/ftdi.h"

int main() {
    ftdi_context* ftdi = ftdi_new();
    if (!ftdi)
        return 2;
    const int init = ftdi_init(ftdi);
    ftdi_device_list* list = nullptr;
    const int count = ftdi_usb_find_all(ftdi, &list, 0x0403, 0x6010);
    ftdi_list_free(&list);
    // Opening a key nobody has goes through the whole backend and fails cleanly.
    const int open = ftdi_usb_open_location(ftdi, 0x0403, 0x6010, "loc:FFFFFFF1");
    std::printf("init %d count %d open %d\n", init, count, open);
    ftdi_free(ftdi);
    return count >= 0 && open == -1 ? 0 : 1;
}
