#include "flash/stm32/image_check.h"

#include <locale>

#include "util/format_compat.h"

namespace {

template <typename... Args>
std::string text(std::string_view format, Args&&... args) {
    return format_compat::format(std::locale::classic(), format, std::forward<Args>(args)...);
}

// "0x08000000-0x0801FFFF (128 KiB)"
std::string flash_text(const stm32_device& device) {
    const uint32_t bytes = device.fl_end - device.fl_start;
    return text("0x{:08X}-0x{:08X} ({} KiB)", device.fl_start, device.fl_end - 1, bytes / 1024);
}

}  // namespace

std::string stm32_image_problem(const std::string& file, uint32_t start, uint32_t size,
                                const stm32_device& device) {
    if (size == 0)
        return text("{}: the image holds no data (0 bytes); nothing was written to the {} flash {}",
                    file, device.name, flash_text(device));
    const uint64_t end = uint64_t{start} + size;  // exclusive
    const std::string range =
        text("0x{:08X}-0x{:08X} ({} bytes)", start, static_cast<uint32_t>(end - 1), size);
    if (start < device.fl_start || start >= device.fl_end)
        return text("{}: the image at {} lies outside the {} flash {}", file, range, device.name,
                    flash_text(device));
    if (end > device.fl_end) {
        if (start == device.fl_start)
            return text("{}: the image of {} bytes is larger than the {} flash of {} bytes, {}",
                        file, size, device.name, device.fl_end - device.fl_start,
                        flash_text(device));
        return text("{}: the image at {} runs past the end of the {} flash {}", file, range,
                    device.name, flash_text(device));
    }
    return {};
}
