#include "flash/device_family.h"

#include <cerrno>
#include <cstdlib>

namespace korvan::flash {

using nlohmann::json;

ComponentFacts DeviceFamily::installed(const json& record, const std::string& key) const {
    ComponentFacts facts;
    if (!record.is_object())
        return facts;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_object())
        return facts;
    auto text = [](const json& value) {
        return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    };
    if (it->contains("fw"))
        facts.version = text((*it)["fw"]);
    if (it->contains("hw"))
        facts.revision = text((*it)["hw"]);
    return facts;
}

const json& connection_params(const json& connection, const std::string& method) {
    if (!connection.is_object() || !connection.contains("params") ||
        !connection["params"].is_object())
        throw ParameterError("Connection has no \"params\" for method " + method);
    return connection["params"];
}

std::string text_param(const json& params, const char* key, const std::string& method,
                       const char* fallback) {
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) {
        if (fallback)
            return fallback;
        throw ParameterError("Missing connection parameter \"" + std::string(key) +
                             "\" for method " + method);
    }
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number() || it->is_boolean())
        return it->dump();
    throw ParameterError("Connection parameter \"" + std::string(key) + "\" for method " + method +
                         " must be a text or a number, not " + it->dump());
}

long number_param(const json& params, const char* key, const std::string& method,
                  const char* fallback) {
    const auto it = params.find(key);
    if (it != params.end() && it->is_number_integer())
        return it->get<long>();
    const std::string text = text_param(params, key, method, fallback);
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || !end || *end != '\0')
        throw ParameterError("Connection parameter \"" + std::string(key) + "\" for method " +
                             method + " must be a whole number, not \"" + text + "\"");
    return value;
}

}  // namespace korvan::flash
