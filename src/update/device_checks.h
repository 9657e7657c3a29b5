#pragma once
// What a device must pass before its firmware can be chosen: it identified
// itself, and every connection its model requires is established. Where it
// fails, the face is asked whether to retry, go on regardless or stop.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "catalog/repo.h"

namespace korvan::update {

enum class Answer { Retry, Ignore, Cancel };

// A step that may take a while (a discovery probe, a connection check), as
// the face names it to the user.
struct SlowStep {
    enum class Kind { Probe, Check };
    Kind kind = Kind::Probe;
    // A probe's "hint" text, or the description of the connection checked.
    std::string text;
};

// Runs `work` (one slow step) and returns once it is done, rethrowing its
// exception. A face with an event loop runs it on a worker and keeps its
// window alive meanwhile; empty, the step runs on the caller's thread.
using Waiter = std::function<void(const SlowStep& step, const std::function<void()>& work)>;

// Thrown by a Waiter when the user abandoned the step (the work itself still
// ran to its end): the session takes it as a Cancel.
struct StepAbandoned {};

struct Questions {
    // Some required connections are missing; `missing` lists them, each as
    // "\n- <description>".
    std::function<Answer(const std::string& missing)> missing_connections;
    // A device was found whose identification could not be read.
    std::function<Answer()> unidentified;
    // The device, or one of its interfaces, cannot be opened although it is
    // there (`problem`: discovery::access_entry's form; its "message" tells
    // the user why and what to do). Retry and Cancel end the check; Ignore
    // goes on as if it had not been asked. Without a callback nothing is
    // asked.
    std::function<Answer(const nlohmann::json& problem)> not_accessible;
    // How each connection check is waited for.
    Waiter wait;
};

// The status of a required connection that another device of the run
// reaches (module_pairing.h): never checked, its components left to it.
inline constexpr const char* kElsewhere = "elsewhere";

// Checks one connection (with the variables filled in; its description for
// the user); true when established.
using ConnectionCheck =
    std::function<bool(const nlohmann::json& connection, const std::string& description)>;

// Checks `device` (a discovery record): one that cannot be opened is asked
// about first; an unidentified one is asked about;
// otherwise each connection its model requires goes through `check`, and
// missing ones are asked about, an Ignore marking them ignored. The checked
// connections become device["connections"], also when `check` throws. The
// answer given, or none when nothing had to be asked; a question without an
// answer (no callback) is a Cancel, and so is a check the user abandoned
// (StepAbandoned from `questions.wait`).
std::optional<Answer> check_device(Repo& repo, nlohmann::json& device,
                                   const json_utils::Variables& variables,
                                   const Questions& questions, const ConnectionCheck& check);

}  // namespace korvan::update
