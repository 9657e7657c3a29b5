#pragma once
// A device record fit to be shown or printed: the login names and passwords
// of its connections (the Dante module's telnet login) left out.
#include <nlohmann/json.hpp>

namespace korvan::update {

// `device` with "username" and "password" removed from the "params" of each
// of its connections; everything else as it was.
nlohmann::json without_credentials(nlohmann::json device);

}  // namespace korvan::update
