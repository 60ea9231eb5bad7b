#pragma once
// The status of a foreign packet-filter driver as the application shows it.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/procinfo.hpp"

namespace velk::engine {

/// State of a foreign packet-filter driver, reported to the application.
struct DriverStatus {
  bool Present = false;
  bool Running = false;
  bool DeviceOK = false;
  std::string Path;
  std::string Message;
  Json ToJSON() const;
};

inline constexpr std::string_view kDriverService = "zvnet";
inline constexpr std::string_view kDriverDevices[] = {
    R"(\\.\CtrlSMzvnet)", R"(\\.\CtrlSM)", R"(\\.\zvnet)", R"(\\.\zvnetctl)", R"(\\.\natsec)",
    R"(\\.\netfilter2)"};

/// Builds the status from what the platform found; `device` is the first device found or "".
DriverStatus makeDriverStatus(bool present, bool running, std::string_view device);
/// Probes for the driver through the platform.
DriverStatus DetectDriver(platform::ProcessInfo& info);

}  // namespace velk::engine
