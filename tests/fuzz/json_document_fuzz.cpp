// Any text as a catalog document (with comments), an identification record
// (without) or a signature file: it is refused with the parser's or the
// limit's error, or it parses into a value no deeper than the limit, which
// the catalog's walks and conversions handle, and which reads back the same.
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/json_limits.h"
#include "catalog/json_utils.h"
#include "catalog/signature.h"
#include "fuzz/fuzz_targets.h"

namespace {

using nlohmann::json;

// The depth of `value`, counted without recursion: the walk under test may
// recurse, the check may not.
std::size_t depth_of(const json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *node)
            todo.push_back({&child, depth + 1});
    }
    return deepest;
}

void document(std::string_view text, bool comments) {
    json value;
    try {
        value = json_utils::parse_limited(text, comments);
    } catch (const json_utils::TooDeep& e) {
        if (e.byte() >= text.size())
            std::abort();
        return;
    } catch (const json::exception&) {
        return;
    }
    if (depth_of(value) > json_utils::kMaxJsonDepth)
        std::abort();
    // What the loader does with every document: the texts rewritten, values
    // read as texts, the document merged into another.
    json_utils::recursive_iterate(value, [](json::iterator it) {
        if (it->is_string())
            *it = it->get<std::string>() + "/";
    });
    (void)json_utils::to<std::string>(value);
    json target = json::object();
    try {
        json_utils::merge_extend(target, value);
    } catch (const json::exception&) {
    }
    const std::string dumped = value.dump();
    if (json_utils::parse_limited(dumped, false) != value)
        std::abort();
}

}  // namespace

int fuzz_json_document(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    document(text, true);
    document(text, false);
    try {
        const auto file = catalog_trust::read_signature_file(text);
        if (file.signature.size() != catalog_trust::kSignatureSize)
            std::abort();
        if (file.dated && catalog_trust::utc_text(file.facts.issued_at) != file.facts.issued)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}

#ifdef KORVAN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_json_document(data, size);
}
#endif
