#pragma once
#include <nlohmann/json.hpp>

// A copy of an identification record whose "web" member, when it is not an
// object holding "fw", is wrapped as {"fw": <former value>}, so that every
// component reports its firmware version under "fw".
nlohmann::json id_fix(const nlohmann::json& record);
