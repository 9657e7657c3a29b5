#include "update/device_checks.h"

#include <spdlog/spdlog.h>

#include "discovery/discovery.h"
#include "update/module_pairing.h"

namespace korvan::update {

std::optional<Answer> check_device(Repo& repo, nlohmann::json& device,
                                   const json_utils::Variables& variables,
                                   const Questions& questions, const ConnectionCheck& check) {
    using nlohmann::json;
    if (const json problem = discovery::access_problem(device);
        !problem.is_null() && questions.not_accessible) {
        SPDLOG_WARN("the device cannot be opened: {}", problem.dump());
        const Answer answer = questions.not_accessible(problem);
        if (answer != Answer::Ignore)
            return answer;
    }
    if (device.at("model") == json("")) {
        SPDLOG_WARN("a device did not identify itself");
        return questions.unidentified ? questions.unidentified() : Answer::Cancel;
    }
    json required = discovery::required_connections(repo, device);
    // A module updated as a device of its own has only its network
    // connections; a USB device whose module is such a device leaves those
    // to it. Neither is asked about what the other half reaches.
    if (module_only(device) || module_elsewhere(device))
        for (json& connection : required)
            if (module_connection(connection) != module_only(device)) {
                connection["status"] = kElsewhere;
                SPDLOG_INFO("connection {} is the other device's",
                            connection.value("id", json()).dump());
            }
    std::string missing;
    try {
        missing = discovery::check_required(
            required, variables, [&](const json& connection, const std::string& description) {
                const bool ok = check(connection, description);
                SPDLOG_INFO("connection \"{}\": {}", description, ok ? "ok" : "failed");
                return ok;
            });
    } catch (const StepAbandoned&) {
        device["connections"] = required;
        return Answer::Cancel;
    } catch (...) {
        // What was checked so far stays known.
        device["connections"] = required;
        throw;
    }
    std::optional<Answer> answer;
    if (!missing.empty()) {
        answer =
            questions.missing_connections ? questions.missing_connections(missing) : Answer::Cancel;
        if (answer == Answer::Ignore)
            discovery::ignore_failed(required);
    }
    device["connections"] = required;
    return answer;
}

}  // namespace korvan::update
