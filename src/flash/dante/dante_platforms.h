#pragma once
// The Dante module platforms we know, by what their "uname -a" answer holds.
#include <array>
#include <string_view>

namespace dante {

enum class FlashCommand { Netflash3, Netflash4 };

struct Platform {
    std::string_view uname_text;  // found in the answer to "uname -a"
    std::string_view web_page;    // the module's web page file
    std::string_view name;        // what get_platform() returns
    FlashCommand command;
};

inline constexpr std::array<Platform, 3> kPlatforms = {{
    {"ABKLYN2-Microblaze", "/usr/home/htdocs/index.html", "bkn2", FlashCommand::Netflash3},
    {"armv7l", "/usr/local/etc/www/index.html", "bkn3", FlashCommand::Netflash4},
    {"SKYE-Microblaze", "/usr/local/etc/www/index.html", "skye_microblaze",
     FlashCommand::Netflash3},
}};

}  // namespace dante
