#pragma once
// Small helpers that take URLs apart and make file URLs.
#include <filesystem>
#include <string>

// The path of a URL without scheme and host ("/" for a host alone).
std::string strip_domain(const std::string& url);

// The last path segment, ignoring any query or fragment.
std::string filename_from_url(const std::string& url);

// The directory URL, without a trailing "/"; empty when the text has no "/".
std::string dirname_from_url(const std::string& url);

// True for "//host..." and for texts that start with a scheme and a colon.
bool is_absolute_url(const std::string& url);

// True exactly for texts that start with "file://".
bool is_local_url(const std::string& url);

// "file://" followed by the absolute, lexically normalised path (no percent-encoding).
std::string path_to_file_url(const std::filesystem::path& path);
