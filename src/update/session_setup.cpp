/*
 * Hands the session its trust check, journal and TFTP share, each built here from the setup's
 * fields.
 */
#include "update/session_setup.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "flash/dante/tftp_share.h"
#include "host/user_folders.h"
#include "update/catalog_trust_setup.h"
#include "update/update_journal.h"
#include "update/update_session.h"

namespace korvan::update {

void set_up_session(UpdateSession& session, const SessionSetup& setup) {
    // Its decisions go to the log; a refused document reaches the user
    // through the catalog's report.
    session.set_document_trust(make_catalog_trust(
        setup.trusted_keys, setup.trust_config_dir, setup.require_signed,
        [](const std::string& line) { SPDLOG_INFO("{}", line); }, setup.freshness));
    // The state folder is asked for only when the setup names no file, so a caller that gives its
    // own never meets that folder's refusal.
    const std::filesystem::path journal =
        setup.journal_file.empty()
            ? host::ensure_user_folder(host::UserFolder::state) / kJournalFileName
            : setup.journal_file;
    session.journal().open(journal, setup.log_file, setup.journal_problem);
    session.set_tftp_share(std::make_shared<TftpShare>());
}

}  // namespace korvan::update
