#pragma once
// The default catalog compiled into the program: JSON with /* */ comments.
// Parse it with comments ignored.
extern const char* const CONFIG_JSON;
