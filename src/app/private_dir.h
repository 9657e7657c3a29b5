#pragma once
// The program's own folder inside the shared temporary directory. The log
// file and the download cache live in it, so it must belong to the user and
// be closed to everyone else: a folder that another local user could create
// or replace would let them plant links or swap files.
#include <filesystem>
#include <string>

namespace korvan::app {

// The name of the per-user folder: "KorvanUpdater-" followed by the user id.
std::string private_dir_name();

// Returns `temp_root` / private_dir_name(), creating it with mode 0700 when it
// is missing. An existing entry must be a real folder (not a link) owned by
// this user; its mode is then narrowed to 0700. Anything else throws
// std::runtime_error naming the folder and the reason.
std::filesystem::path ensure_private_dir(const std::filesystem::path& temp_root);

}  // namespace korvan::app
