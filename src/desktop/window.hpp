#pragma once
// The desktop window: a frameless GTK window whose WebKit view shows the front end built into
// the program (served from the "velk:" scheme, never from the network). The page calls the
// same method table as the browser bridge through a script message handler and receives
// results and events through evaluated script. The window is also the application's shell
// context (events, dialogs, clipboard, folders) and its desktop shell (tray, hotkey,
// placement). Create, use and destroy on the GTK thread unless a method says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/desktop.hpp"
#include "app/methods.hpp"
#include "app/procs.hpp"
#include "bridge/assets.hpp"
#include "desktop/tray.hpp"
#include "desktop/workers.hpp"
#include "platform/hotkey.hpp"

namespace velk::desktop {

/// The page's origin.
inline constexpr std::string_view kScheme = "velk";
inline constexpr std::string_view kStartURL = "velk://app/index.html";
/// Longest message the page may post (a 4 MiB import with every byte escaped, and the rest).
inline constexpr size_t kMessageLimit = 2 * (size_t{4} << 20) + (size_t{64} << 10);

struct WindowOptions {
  app::App* app = nullptr;
  app::MethodTable table;
  bridge::AssetProvider assets;
  /// Holds "webview" (the page's storage) and the tray icons.
  std::filesystem::path dataDir;
};

class Window final : public app::EventSink, public app::DesktopShell, public app::MultiFileDialog {
 public:
  static std::unique_ptr<Window> Create(WindowOptions opt);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  /// Starts loading the page; `loaded` runs on the GTK thread each time it finishes.
  void Load(std::function<void()> loaded);
  /// Shows the window without raising it above others (the first show).
  void Present();
  /// What the window manager's close does: asks the application, then hides.
  void RequestClose();
  /// What dropping files on the window does (URIs as a drop carries them).
  void DeliverDrop(const std::vector<std::string>& uris);
  /// No more calls from the page; those running finish.
  void CloseCalls();
  /// Waits for running calls and ends the tray and the hotkey.
  void Stop();

  GtkWindow* gtkWindow() const { return window_; }
  WebKitWebView* view() const { return view_; }
  Tray* tray() const { return tray_.get(); }
  bool Visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  /// Writes the visible page as PNG; `done` gets whether it worked.
  void Snapshot(const std::filesystem::path& png, std::function<void(bool)> done);
  /// Runs `script` in the page; `done` gets the result as JSON text, or empty on an error.
  void Evaluate(const std::string& script, std::function<void(std::string)> done);

  // EventSink (any thread)
  void Emit(std::string_view name, const Json& data) override;
  Result<std::string> SaveFileDialog(const app::FileDialog& d) override;
  Result<std::string> OpenFileDialog(const app::FileDialog& d) override;
  Result<std::vector<std::string>> OpenFilesDialog(const app::FileDialog& d) override;
  Status SetClipboard(std::string_view text) override;
  Status OpenFolder(const std::filesystem::path& dir) override;

  // DesktopShell (any thread)
  void ShowWindow() override;
  std::optional<app::placement::Rect> WindowRect() override;
  app::placement::Screen Screen() override;
  void PlaceWindow(app::placement::Size size, std::optional<app::placement::Point> pos) override;
  void RoundWindow() override;
  void StartTray(app::TrayHandlers h) override;
  void UpdateTray(const app::TrayView& v) override;
  void SetTrayLine(const std::string& title) override;
  void EndTray() override;
  bool RegisterHotkey(std::function<void()> handler) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  explicit Window(WindowOptions opt);
  void build();
  void onMessage(std::string_view text);
  void reply(double id, const app::CallResult& r);
  void runScript(std::string script);
  /// Runs `fn` on the GTK thread while this window lives.
  void onMain(std::function<void()> fn);
  enum class Choose { kSave, kOpen, kOpenMany };
  /// The chosen paths in the dialog's order; none when cancelled.
  Result<std::vector<std::string>> fileDialog(const app::FileDialog& d, Choose mode);
  void beginDrag();

  static void onScheme(WebKitURISchemeRequest* req, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDragData(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                         guint, guint time, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* req, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);

  WindowOptions opt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // GTK thread only
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::function<void()> loaded_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<platform::Hotkey> hotkey_;
  std::optional<app::placement::Rect> lastRect_;  // GTK thread only
  /// The size the window's rounded shape was cut for; none: corners stay square.
  std::optional<app::placement::Size> shaped_;  // GTK thread only
  void applyShape(app::placement::Size size);
  Workers calls_{4, 64};
  Workers serial_{1, 64};  // tray clicks, the hotkey and delayed tasks, one at a time
  std::atomic<bool> callsClosed_{false};
  std::mutex pickedMu_;
  std::string picked_;  // a file the page picked, for the next open dialog
};

}  // namespace velk::desktop
