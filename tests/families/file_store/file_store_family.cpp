/*
 * Implements a device family whose device is a plain file. Connection parameters pass through
 * file_store_params(), which the connection check, the parameter check and the flasher factory all
 * use, so they accept the same input. The factory hands only the path to the flasher, which copies
 * the image there and reports progress on the way. The family object keeps no state of its own,
 * and one shared instance serves every caller.
 */
#include "families/file_store/file_store_family.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "lab/korvan_lab/version_record.h"

namespace korvan::test {

namespace {

using korvan::flash::ParameterError;
using nlohmann::json;

// Writes the image into the file, refusing an empty one before the file is
// touched, as every family checks its image first.
class FileStoreFlasher : public IFlasher {
public:
    explicit FileStoreFlasher(std::string path) : m_path(std::move(path)) {}
    bool flash(const std::string& image) override {
        m_progress_callback(State::Checking, 0, 0, 0, false);
        std::ifstream in(image, std::ios::binary);
        if (!in)
            throw Error("cannot read " + image);
        // The whole image is held in memory before the target is opened, because opening it with
        // trunc discards the old contents.
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.empty())
            throw Error(image + ": the image is empty (0 bytes)");
        m_progress_callback(State::Programming, 0, 0, static_cast<int>(bytes.size()), false);
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Small writes can sit in the stream's buffer, so a full disk may show up only here.
        // Flushing first keeps Done from being reported for data that was not written.
        if (!out.flush())
            throw Error("cannot write " + m_path);
        m_progress_callback(State::Done, 1000, static_cast<int>(bytes.size()),
                            static_cast<int>(bytes.size()), false);
        return true;
    }

private:
    std::string m_path;
};

class FileStoreFamily : public korvan::flash::DeviceFamily {
public:
    std::string name() const override { return "test file store"; }
    std::vector<std::string> methods() const override { return {FILE_STORE_METHOD}; }
    std::vector<std::string> connection_ids() const override { return {FILE_STORE_CONNECTION}; }

    bool check_connection(const json& connection, unsigned, json& device) const override {
        FileStoreParams p;
        // Incomplete parameters mean "not connected" here, while check_parameters() lets the same
        // exception reach its caller.
        try {
            p = file_store_params(connection);
        } catch (const ParameterError&) {
            return false;
        }
        const std::filesystem::path path(p.path);
        std::error_code error;
        // Only the folder has to exist: for "/tmp/x/store.bin" that is "/tmp/x", and the file may
        // still be absent. The error_code overload returns false instead of throwing.
        if (!std::filesystem::is_directory(path.parent_path(), error))
            return false;
        const auto version = korvan::lab::file_version(path);
        // A file without a readable version still counts as connected and reports an empty one.
        // The device is modified only after the checks above have passed.
        device[p.component]["fw"] = version ? *version : "";
        return true;
    }

    void check_parameters(const std::string&, const json& connection,
                          bool complete) const override {
        // Called for its exceptions alone; the parsed result is dropped.
        file_store_params(connection, complete);
    }

    std::unique_ptr<IFlasher> create_flasher(const std::string&, const json& connection,
                                             const FlasherServices&) const override {
        return std::make_unique<FileStoreFlasher>(file_store_params(connection).path);
    }
};

}  // namespace

FileStoreParams file_store_params(const json& connection, bool /*complete*/) {
    const json& params = korvan::flash::connection_params(connection, FILE_STORE_METHOD);
    // The values fill the struct by position, so their order must follow the fields: path, then
    // component.
    return {korvan::flash::text_param(params, "path", FILE_STORE_METHOD),
            korvan::flash::text_param(params, "component", FILE_STORE_METHOD)};
}

const korvan::flash::DeviceFamily& file_store_family() {
    // Built on the first call and kept until the program ends, so the address stays the same and
    // can be compared or stored.
    static const FileStoreFamily family;
    return family;
}

}  // namespace korvan::test
