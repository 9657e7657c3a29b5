#include "flash/stm32/stm32_family.h"

#include <spdlog/spdlog.h>

#include "discovery/korvan_ftdi_device.h"
#include "flash/stm32/stm32_flasher.h"

namespace korvan::flash {

namespace {

using nlohmann::json;

constexpr const char* kMethod = "stm32flasher";
constexpr const char* kConnection = "uart-cli";

class Stm32Family : public DeviceFamily {
public:
    std::string name() const override { return "STM32"; }
    std::vector<std::string> methods() const override { return {kMethod}; }
    std::vector<std::string> connection_ids() const override { return {kConnection}; }

    // The command UART is established when the device identifies itself on it.
    bool check_connection(const json& connection, unsigned timeout_ms,
                          json& /*device*/) const override {
        if (!connection.is_object() || !connection.contains("params") ||
            !connection["params"].is_object() || !connection["params"].contains("location")) {
            SPDLOG_INFO("USB not connected");
            return false;
        }
        try {
            const json& params = connection["params"];
            const auto number = [&](const char* key, const char* fallback) {
                return static_cast<int>(number_param(params, key, kConnection, fallback));
            };
            KorvanFtdiDevice device(number("vid", "0x0403"), number("pid", "0x6010"),
                                    number("interface", "1"),
                                    text_param(params, "location", kConnection));
            device.m_timeout = static_cast<int32_t>(timeout_ms);
            device.read_id();
            return true;
        } catch (const KorvanFtdiDevice::NotFoundError& e) {
            SPDLOG_WARN("No UART device found: {}", e.what());
        } catch (const KorvanFtdiDevice::TimeoutError& e) {
            SPDLOG_WARN("UART found, but timeout (not powered up/not programmed?): {}", e.what());
        } catch (const KorvanFtdiDevice::CommunicationError& e) {
            SPDLOG_WARN("Comm Error on UART: {}", e.what());
        } catch (const std::exception& e) {
            SPDLOG_WARN("UART check failed: {}", e.what());
        }
        return false;
    }

    void check_parameters(const std::string& /*method*/, const json& connection,
                          bool complete) const override {
        stm32_params(connection, complete);
    }

    std::unique_ptr<IFlasher> create_flasher(const std::string& /*method*/, const json& connection,
                                             const FlasherServices& /*services*/) const override {
        const Stm32Params p = stm32_params(connection);
        return std::make_unique<Stm32Flasher>(p.vid, p.pid, static_cast<unsigned>(p.interface),
                                              p.location);
    }
};

}  // namespace

Stm32Params stm32_params(const json& connection, bool complete) {
    return ftdi_port_params(connection, kMethod, complete);
}

const DeviceFamily& stm32_family() {
    static const Stm32Family family;
    return family;
}

}  // namespace korvan::flash
