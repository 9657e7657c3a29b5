// korvan-update: the firmware updater from the command line, for scripts,
// ssh sessions and racks of devices.
#include <clocale>

#include "catalog/config_json.h"
#include "cli/cli.h"
#include "host/user_language.h"

int main(int argc, char** argv) {
    korvan::host::use_user_language();
    korvan::cli::Face face;
    face.program = "korvan-update";
    face.builtin_catalog = CONFIG_JSON;
    return korvan::cli::run(argc, argv, face);
}
