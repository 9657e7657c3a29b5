#pragma once
// Where the program keeps its files for the user: the run logs under
// $XDG_STATE_HOME/korvan-updater (default ~/.local/state/korvan-updater) and
// the download cache under $XDG_CACHE_HOME/korvan-updater (default
// ~/.cache/korvan-updater). Both are private folders (see private_dir.h).
#include <filesystem>

namespace korvan::host {

// The program's folder name below each base folder.
inline constexpr const char* USER_FOLDER_NAME = "korvan-updater";

enum class UserFolder { state, cache };

// The base folder of `kind` as the environment names it: $XDG_STATE_HOME or
// $XDG_CACHE_HOME when set to an absolute path, else $HOME/.local/state or
// $HOME/.cache; empty when neither is usable.
std::filesystem::path user_base_folder(UserFolder kind);

// The program's folder of `kind`, created (missing base folders with mode
// 0700) and checked by ensure_private_folder. Only when the home folder is
// unusable (no base folder, or it cannot be created) is the private folder in
// the temporary directory used instead; a refused folder in the home folder
// throws and never falls back, so a planted link is reported, not avoided.
std::filesystem::path ensure_user_folder(UserFolder kind);

}  // namespace korvan::host
