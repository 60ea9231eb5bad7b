#include "platform/facility.hpp"

namespace velk::platform {

const FacilityWords& Facility() {
  static constexpr FacilityWords kWords{
      "透明接管 TCP（WFP）",
      "登录 Windows 后在托盘里启动",
      "请先停止加速，再更改 WFP 设置",
      "VELK WFP TCP 组件尚未构建或安装：",
      "VELK WFP 驱动尚未构建/安装；现有显式代理照常工作",
      "缺少 WFP 控制程序；需使用 VS/WDK 构建",
      "缺少 WFP INF/CAT 驱动包文件；需重新构建并签名",
      "驱动文件已就位，首次启用时由控制程序安装服务并校验签名",
      "驱动服务未运行；启用时尝试启动，失败会保留显式代理",
      "VELK WFP 驱动服务已运行；过滤器仅在透明代理开关启用且引擎运行时生效",
  };
  return kWords;
}

}  // namespace velk::platform
