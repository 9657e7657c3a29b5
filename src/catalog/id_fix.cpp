/*
 * Rewrites one member on a copy, so the caller's record stays as it was.
 */
#include "catalog/id_fix.h"

nlohmann::json id_fix(const nlohmann::json& record) {
    nlohmann::json fixed = record;
    if (!fixed.is_object())
        return fixed;
    const auto web = fixed.find("web");
    if (web == fixed.end() || (web->is_object() && web->contains("fw")))
        return fixed;
    // A null "web" is wrapped too, giving {"fw": null}.
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped["fw"] = std::move(*web);
    *web = std::move(wrapped);
    return fixed;
}
