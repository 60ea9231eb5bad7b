/*
 * Turns the platform's driver probe into a status for the application: DetectDriver unpacks the
 * probe, and makeDriverStatus derives the flags, path and message.
 */
#include "engine/procid.hpp"

namespace velk::engine {

Json DriverStatus::ToJSON() const {
  return Json{{"present", Present},
              {"running", Running},
              {"device_ok", DeviceOK},
              {"path", Path},
              {"message", Message}};
}

DriverStatus makeDriverStatus(bool present, bool running, std::string_view device) {
  DriverStatus s;
  s.Present = present;
  // A service reported as running counts only when it is also present.
  s.Running = present && running;
  s.DeviceOK = !device.empty();
  // Path is filled even when no device was found, so DeviceOK tells the cases apart.
  s.Path = device.empty() ? std::string(kDriverDevices[0]) : std::string(device);
  if (!s.Present) {
    s.Message = "没有检测到可接入的内核驱动，进程识别使用系统连接表";
  } else if (!s.Running) {
    s.Message = "检测到内核驱动服务，但它没有在运行，进程识别使用系统连接表";
  } else if (s.DeviceOK) {
    s.Message = "检测到岚舟同源的内核驱动，尚未接入，进程识别使用系统连接表";
  } else {
    s.Message = "驱动服务在运行，但没有找到它的控制接口，进程识别使用系统连接表";
  }
  return s;
}

DriverStatus DetectDriver(platform::ProcessInfo& info) {
  auto p = info.DetectDriver();
  return makeDriverStatus(p.present, p.running, p.device);
}

}  // namespace velk::engine
