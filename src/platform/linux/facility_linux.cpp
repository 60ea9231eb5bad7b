#include "platform/facility.hpp"

namespace velk::platform {

const FacilityWords& Facility() {
  static constexpr FacilityWords kWords{
      "透明接管 TCP（nftables）",
      "登录桌面后在托盘里启动",
      "请先停止加速，再更改透明接管设置",
      "VELK 透明接管组件尚未构建或安装：",
      "缺少 nft 程序；现有显式代理照常工作",
      "缺少 velk-redirect 控制程序",
      "缺少 velk-redirect 控制程序",
      "内核不支持 nftables 重定向；现有显式代理照常工作",
      "内核不支持 nftables 重定向；现有显式代理照常工作",
      "nftables 已就绪；规则仅在透明接管开关启用且引擎运行时生效",
  };
  return kWords;
}

}  // namespace velk::platform
