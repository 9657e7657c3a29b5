#pragma once
// What a run of either face sets up before it loads the catalog: the trust
// every catalog document must pass, the update journal in the state folder
// (its attempts naming this run's log) and the program's one TFTP server,
// which the Dante modules of every device of the run fetch from.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "catalog/document_trust.h"
#include "update/session_journal.h"

namespace korvan::update {

class UpdateSession;

struct SessionSetup {
    // Keys (name and PEM text) trusted besides the built-in ones.
    std::vector<std::pair<std::string, std::string>> trusted_keys;
    std::filesystem::path trust_config_dir = catalog_trust::kSystemConfigDir;
    bool require_signed = false;
    // How old a signed document may be, and where its sequence is kept.
    catalog_trust::Freshness freshness;
    // The journal's file; empty: updates.sqlite in the user's state folder.
    std::filesystem::path journal_file;
    std::string log_file;  // this run's log, which the journal's attempts name
    // Told, once, why the journal is not kept (the run goes on without it).
    SessionJournal::Problem journal_problem;
};

// Sets `session` up as `setup` says. Throws host::FolderRefused when the
// state folder cannot be made.
void set_up_session(UpdateSession& session, const SessionSetup& setup);

}  // namespace korvan::update
