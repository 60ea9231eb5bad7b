#pragma once
// What a desktop shell offers the application beyond events and dialogs: the window itself,
// the tray icon with its menu, and the global hotkey. The application keeps the logic (texts,
// state, what a click does); the shell only draws and reports. Every method may be called
// from any thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/placement.hpp"

namespace velk::app {

inline constexpr std::string_view kTrayTipIdle = "VELK加速器 · 未启动";
inline constexpr std::string_view kTrayTipRunning = "VELK加速器 · 加速中";
inline constexpr std::string_view kTrayStatusIdle = "状态：未启动";
inline constexpr std::string_view kTrayStatusRunning = "状态：加速中";
inline constexpr std::string_view kTrayLinePrefix = "线路：";
inline constexpr std::string_view kTrayLineTip = "点击切换到下一条线路";
inline constexpr std::string_view kTrayShow = "打开主面板";
inline constexpr std::string_view kTrayShowTip = "显示 VELK加速器";
inline constexpr std::string_view kTrayStart = "开始加速";
inline constexpr std::string_view kTrayStop = "停止加速";
inline constexpr std::string_view kTrayToggleTip = "启动或停止加速引擎";
inline constexpr std::string_view kTrayQuit = "退出";
inline constexpr std::string_view kTrayQuitTip = "退出 VELK加速器";

inline constexpr std::string_view kHotkeyOK = "全局热键 Ctrl+Alt+S 已注册";
inline constexpr std::string_view kHotkeyFailed = "全局热键 Ctrl+Alt+S 注册失败（可能被其他程序占用）";
inline constexpr std::string_view kHotkeyStartFailed = "热键启动失败：";

/// The tray as the application wants it shown.
struct TrayView {
  bool running = false;  // accelerating icon
  std::string tooltip;
  std::string status;  // the disabled information item
  std::string line;    // the line item's title
  std::string toggle;  // "开始加速" / "停止加速"
};

/// What the tray's items do; called on a thread that may block.
struct TrayHandlers {
  std::function<void()> ready;  // the menu exists
  std::function<void()> show;   // "打开主面板" and a double click
  std::function<void()> line;
  std::function<void()> toggle;
  std::function<void()> quit;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  /// Un-minimises, shows and raises the window, above other programs for a moment.
  virtual void ShowWindow() = 0;
  /// Size and position as the shell reports them (logical pixels); empty without a window.
  virtual std::optional<placement::Rect> WindowRect() = 0;
  /// The monitors, the window's monitor and the scale, for placement.
  virtual placement::Screen Screen() = 0;
  /// Sizes the window and moves it to `pos`, or centres it on its monitor when empty.
  virtual void PlaceWindow(placement::Size size, std::optional<placement::Point> pos) = 0;
  /// Rounds the frameless window's corners (placement::RoundedOutline), now and after resizes.
  virtual void RoundWindow() = 0;

  /// Starts the tray; `h.ready` runs once the menu exists.
  virtual void StartTray(TrayHandlers h) = 0;
  /// Shows `v`; only after ready.
  virtual void UpdateTray(const TrayView& v) = 0;
  virtual void SetTrayLine(const std::string& title) = 0;
  /// Removes the tray icon; later updates do nothing.
  virtual void EndTray() = 0;

  /// Grabs Ctrl+Alt+S; `handler` runs on one thread of the shell's, one press at a time.
  /// False when the desktop will not let the program have it.
  virtual bool RegisterHotkey(std::function<void()> handler) = 0;

  /// Runs `fn` once after `delay` on a thread that may block, unless the shell ends first.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

}  // namespace velk::app
