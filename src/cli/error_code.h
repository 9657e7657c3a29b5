#pragma once
// Why a command failed, as a stable identifier: a script reads the code of
// an `error` event instead of its text. The JSON Schema of the events
// (doc/korvan-update-events.schema.json) and the manual page list the names.
#include <array>

namespace korvan::cli {

enum class ErrorCode {
    Usage,                // a mistake on the command line
    NeedsAnswer,          // a question that no flag answers, and no terminal to ask on
    NoDevice,             // no device found
    DeviceNotAccessible,  // busy, not the user's, unplugged before the run
    NoFirmware,           // the catalog has no firmware for the device
    Catalog,              // the catalog could not be loaded
    DownloadFailed,       // a firmware file could not be fetched or verified
    UpdateFailed,         // a component failed while it was programmed
    FolderRefused,        // a cache or state folder that must not be used
    Failed,               // anything else
};

inline constexpr std::array kAllErrorCodes = {
    ErrorCode::Usage,          ErrorCode::NeedsAnswer,
    ErrorCode::NoDevice,       ErrorCode::DeviceNotAccessible,
    ErrorCode::NoFirmware,     ErrorCode::Catalog,
    ErrorCode::DownloadFailed, ErrorCode::UpdateFailed,
    ErrorCode::FolderRefused,  ErrorCode::Failed,
};

// The identifier the JSON events carry ("no-device", ...).
constexpr const char* error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Usage:
            return "usage";
        case ErrorCode::NeedsAnswer:
            return "needs-answer";
        case ErrorCode::NoDevice:
            return "no-device";
        case ErrorCode::DeviceNotAccessible:
            return "device-not-accessible";
        case ErrorCode::NoFirmware:
            return "no-firmware";
        case ErrorCode::Catalog:
            return "catalog-failed";
        case ErrorCode::DownloadFailed:
            return "download-failed";
        case ErrorCode::UpdateFailed:
            return "update-failed";
        case ErrorCode::FolderRefused:
            return "folder-refused";
        case ErrorCode::Failed:
            break;
    }
    return "failed";
}

}  // namespace korvan::cli
