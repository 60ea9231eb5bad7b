/*
 * Shows the program's page in a frameless WebKitGTK window and links that page, GTK and the
 * application. Page messages arrive as JSON text on the GTK thread: window operations act at once,
 * while method calls run on the calls_ queue and answer through a script evaluated back on the GTK
 * thread. Drops, tray clicks, the hotkey and delayed work go to the serial_ queue instead. Other
 * threads reach the widgets through onMain, which drops work once alive_ is false, or through
 * OnMainWait when they need the answer. Load comes after Create has built the widgets, and the
 * destructor stops both queues before it destroys them.
 */
#include "desktop/window.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

#include "common/json.hpp"
#include "desktop/mainloop.hpp"

namespace velk::desktop {

namespace fs = std::filesystem;
using app::placement::Rect;

namespace {

// Must stay equal to the handler name kChromeScript posts to and to the detail of the
// script-message-received signal connected in build; if one differs, page messages no longer
// arrive.
constexpr const char* kHandler = "velk";

// The page was written for a browser tab; in the frameless window its title bar carries the
// window's own buttons and moves the window.
constexpr const char* kChromeScript = R"((() => {
  const post = (op) => window.webkit.messageHandlers.velk.postMessage(JSON.stringify({ op }));
  for (const [id, op] of [["tb-min", "minimise"], ["tb-close", "close"]]) {
    const b = document.getElementById(id);
    if (!b) continue;
    b.hidden = false;
    b.addEventListener("click", () => post(op));
  }
  const bar = document.querySelector(".titlebar");
  if (bar) bar.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0 || ev.target.closest("button, a, input, select, textarea, [role=button]")) return;
    post("drag");
  });
})();)";

// Cuts the parameters off a content type: "text/html; charset=utf-8" gives "text/html", and a type
// without a semicolon comes back whole.
std::string mimeOnly(std::string_view type) {
  const size_t semi = type.find(';');
  return std::string(semi == std::string_view::npos ? type : type.substr(0, semi));
}

/// Runs `fn` once on the GTK thread after `ms`.
void timeoutOnce(guint ms, std::function<void()> fn) {
  // GLib's source owns the heap copy of the function from here on. The second lambda is its
  // destroy notify, so the copy is freed after the run and also when the source is removed without
  // firing.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Ends the source after one run; continuing it would turn the delay into a repeating
        // timer.
        return G_SOURCE_REMOVE;
      },
      std::make_unique<std::function<void()>>(std::move(fn)).release(),
      +[](gpointer p) {
        std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)).reset();
      });
}

}  // namespace

// Construction has two steps so that the signal handlers connected in build receive a pointer to a
// fully constructed object.
std::unique_ptr<Window> Window::Create(WindowOptions opt) {
  std::unique_ptr<Window> w(new Window(std::move(opt)));
  w->build();
  return w;
}

Window::Window(WindowOptions opt) : opt_(std::move(opt)) {}

// Clearing the flag comes first: closures still queued on the main loop then see false and return
// without touching widgets that are about to go. Destroying the window takes the view inside it
// along, so the web context is released last.
Window::~Window() {
  *alive_ = false;
  Stop();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (context_ != nullptr) g_object_unref(context_);
}

// Builds from the inside out: the web context with its scheme, the content manager with its
// handler and script, the view that uses both, then the window around the view. Runs on the GTK
// thread and leaves the window itself hidden; only the view is marked visible.
void Window::build() {
  const fs::path web = opt_.dataDir / "webview";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web.c_str(), "base-cache-directory", (web / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(data);
  // Registered on the context before a view exists, so that the first load already finds the
  // scheme. The raw this pointer is what onScheme casts back.
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &Window::onScheme,
                                         this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  // Without this WebKit would treat the custom scheme as an insecure origin and withhold the
  // features it reserves for secure ones. The next call lets cross-origin requests address the
  // scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive while nobody listens.
  g_signal_connect(ucm, "script-message-received::velk", G_CALLBACK(&Window::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
  // Runs at document end because the script looks up the title bar and its buttons, which must
  // already be parsed. Frames inside the page don't get it.
  WebKitUserScript* chrome = webkit_user_script_new(
      kChromeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, chrome);
  webkit_user_script_unref(chrome);

  // Context and content manager can only be given while the view is being constructed, hence
  // g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", ucm, nullptr));
  // The view holds its own reference, so the local one is dropped.
  g_object_unref(ucm);
  WebKitSettings* st = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(st, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
  // The same colour as the window's CSS below, rgb(7,9,18), scaled to 0..1: 7 / 255 is about
  // 0.027. Change both together, or the area shows another colour until the page paints.
  const GdkRGBA bg{7 / 255.0, 9 / 255.0, 18 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(&Window::onFileChooser), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::onLoadChanged), this);

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(app::kProductName).c_str());
  gtk_window_set_decorated(window_, FALSE);
  // A window that can't be resized takes its size from what its content requests. The size request
  // on the view therefore sets the real size, here and in PlaceWindow.
  gtk_window_set_resizable(window_, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), app::placement::kDefaultWidth,
                              app::placement::kDefaultHeight);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(7,9,18); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The second path is the accelerating icon, which also serves as the window's icon. StartTray
  // uses the same directory.
  const auto icons = WriteTrayIcons(opt_.dataDir / "icons");
  gtk_window_set_icon_from_file(window_, icons.second.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Window::onConfigure), this);

  // Drops go to the program, not to the page: the view stops being a drop target and the
  // window takes file lists.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // Starts with no targets, and the next call adds URI lists as the only accepted kind, so dragged
  // plain text is refused.
  gtk_drag_dest_set(GTK_WIDGET(window_), GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(GTK_WIDGET(window_));
  g_signal_connect(window_, "drag-data-received", G_CALLBACK(&Window::onDragData), this);
  gtk_widget_show(GTK_WIDGET(view_));
}

// The callback is stored before loading starts so that onLoadChanged finds it. It isn't cleared
// after use: a reload that finishes runs it again.
void Window::Load(std::function<void()> loaded) {
  loaded_ = std::move(loaded);
  webkit_web_view_load_uri(view_, std::string(kStartURL).c_str());
}

void Window::Present() { gtk_window_present(window_); }

// A true answer from beforeClose means the program goes on without its window, so the window is
// only hidden. Otherwise the main loop ends, and the window is destroyed later by the destructor.
void Window::RequestClose() {
  if (opt_.app->beforeClose()) {
    gtk_widget_hide(GTK_WIDGET(window_));
    return;
  }
  gtk_main_quit();
}

void Window::DeliverDrop(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& u : uris) {
    gchar* p = g_filename_from_uri(u.c_str(), nullptr, nullptr);
    if (p == nullptr) continue;
    paths.emplace_back(p);
    g_free(p);
  }
  // The application pointer is copied into the task, which then needs nothing from this object,
  // and the handler runs off the GTK thread.
  if (paths.empty()) return;
  app::App* a = opt_.app;
  (void)serial_.Post([a, paths = std::move(paths)] { a->fileDrop(paths); });
}

// Turns away later page calls with "busy" while leaving the queue itself running; Stop goes
// further and ends it.
void Window::CloseCalls() { callsClosed_.store(true); }

// The flag is set before the queues stop, so onMessage answers "busy" rather than posting to a
// stopped queue. The hotkey and the tray belong to GTK, so they are released only when this runs
// on the GTK thread; a call from another thread leaves them for a later one.
void Window::Stop() {
  callsClosed_.store(true);
  calls_.Stop();
  serial_.Stop();
  if (OnMainThread()) {
    hotkey_.reset();
    tray_.reset();
  }
}

// ----- the page ---------------------------------------------------------------------------

void Window::onScheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* w = static_cast<Window*>(self);
  std::string path = webkit_uri_scheme_request_get_path(req);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::optional<bridge::Asset> a;
  // Only the host "app" has assets. Another host, a provider that isn't set and an unknown path
  // all end in the same "not found".
  if (std::string_view(webkit_uri_scheme_request_get_uri(req)).rfind("velk://app/", 0) == 0 &&
      w->opt_.assets) {
    a = w->opt_.assets(path);
  }
  if (!a) {
    // A request has to be finished on this path too, or the page would wait for it. WebKit doesn't
    // take over the error, so it is freed here.
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap so that the bytes can point into it without a copy. The free
  // function deletes the string when the last reference to the bytes goes, which may be long after
  // this method returned.
  auto body = std::make_unique<std::string>(std::move(a->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      +[](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)).reset(); },
      body.get());
  // Read before release, since the pointer is empty afterwards.
  const gssize size = gssize(body->size());
  body.release();
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, size);
  // The response's type takes the bare MIME type, while the Content-Type header below keeps
  // parameters such as the charset.
  webkit_uri_scheme_response_set_content_type(resp, mimeOnly(bridge::ContentTypeFor(path)).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", std::string(bridge::ContentTypeFor(path)).c_str());
  soup_message_headers_append(h, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they aren't released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

void Window::onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Earlier stages of a load also arrive here and are ignored; only the finished one counts.
  if (ev == WEBKIT_LOAD_FINISHED && w->loaded_) w->loaded_();
}

gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                WebKitPolicyDecisionType type, gpointer) {
  // Returning FALSE leaves the decision to WebKit. That covers response checks, and the cast below
  // needs one of the two navigation kinds.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind("velk://app/", 0) == 0) {
    return FALSE;
  }
  // The page that can call the program never shows anything else; web links open in the
  // user's browser.
  webkit_policy_decision_ignore(d);
  // Addresses with other schemes are dropped without opening anything.
  if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  }
  return TRUE;
}

// Accepts only a string, the JSON text that the page's scripts post. The C string is copied and
// freed before the message is handled.
void Window::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  gchar* s = jsc_value_to_string(v);
  const std::string text = s != nullptr ? s : "";
  g_free(s);
  static_cast<Window*>(self)->onMessage(text);
}

void Window::onMessage(std::string_view text) {
  // Checked before parsing, so an oversized message costs no parse. It gets no reply, and neither
  // does text that isn't a JSON object.
  if (text.size() > kMessageLimit) return;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& m = *parsed;
  const std::string op = m.value("op", "");
  if (op == "close") {
    RequestClose();
  } else if (op == "minimise") {
    gtk_window_iconify(window_);
  } else if (op == "drag") {
    beginDrag();
  } else if (op == "call") {
    // A missing or non-numeric id becomes -1 and the call still runs. Double is the type of a
    // JavaScript number, so the id goes back with the value it came with.
    const double id = m.contains("id") && m["id"].is_number() ? m["id"].get<double>() : -1;
    const std::string method = m.value("method", "");
    const Json args = m.contains("args") ? m["args"] : Json::array();
    // Runs the call off the GTK thread so that a slow method doesn't freeze the window. When calls
    // are closed or the queue refuses the task, the reply is sent from here, so the page isn't
    // left waiting.
    if (callsClosed_.load() ||
        !calls_.Post([this, id, method, args] { reply(id, opt_.table.Call(method, args)); })) {
      reply(id, tl::unexpected(app::CallError{app::CallFailure::kFailed, "busy"}));
    }
  }
}

// Answers one page call with a status in the style of HTTP: 200 with the result, or an error
// status with the reason as a JSON string. An unknown method gives reply(id,404,"reason"). May run
// on either thread, because runScript hands over to the GTK thread.
void Window::reply(double id, const app::CallResult& r) {
  int status = 200;
  std::string payload;
  if (r) {
    payload = MarshalJSON(*r);
  } else {
    switch (r.error().kind) {
      case app::CallFailure::kUnknownMethod: status = 404; break;
      case app::CallFailure::kBadArguments: status = 400; break;
      case app::CallFailure::kFailed: status = 422; break;
    }
    payload = MarshalJSON(Json(r.error().reason));
  }
  // The guard makes the script do nothing while the page hasn't defined its receiver yet. Values
  // are put in as JSON, which quotes and escapes them for the script.
  runScript("window.__velk&&window.__velk.reply(" + MarshalJSON(Json(id)) + "," +
            std::to_string(status) + "," + payload + ")");
}

void Window::Emit(std::string_view name, const Json& data) {
  runScript("window.__velk&&window.__velk.emit(" + MarshalJSON(Json(std::string(name))) + "," +
            MarshalJSON(data) + ")");
}

// Evaluation happens in a later turn of the main loop, so the text moves into the closure. The
// outcome is ignored; Evaluate is the variant that returns one.
void Window::runScript(std::string script) {
  onMain([this, script = std::move(script)] {
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// Calls WebKit directly instead of through onMain, so it must run on the GTK thread. The callback
// gets the result as JSON text, or an empty string when the script failed.
void Window::Evaluate(const std::string& script, std::function<void(std::string)> done) {
  auto cb = std::make_unique<std::function<void(std::string)>>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        // Takes the callback back from the raw pointer, so it is freed when this lambda ends.
        std::unique_ptr<std::function<void(std::string)>> fn(
            static_cast<std::function<void(std::string)>*>(p));
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        std::string out;
        if (v != nullptr) {
          gchar* j = jsc_value_to_json(v, 0);
          if (j != nullptr) out = j;
          g_free(j);
          g_object_unref(v);
        }
        (*fn)(out);
      },
      cb.release());
}

// Writes the visible part of the page as a PNG. The callback gets false both when no picture could
// be taken and when the file couldn't be written. Like Evaluate, it belongs on the GTK thread.
void Window::Snapshot(const fs::path& png, std::function<void(bool)> done) {
  struct job {
    fs::path png;
    std::function<void(bool)> done;
  };
  auto j = std::make_unique<job>(job{png, std::move(done)});
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<job> jb(static_cast<job*>(p));
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        bool ok = false;
        if (s != nullptr) {
          ok = cairo_surface_write_to_png(s, jb->png.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(s);
        }
        jb->done(ok);
      },
      j.release());
}

// Queues work that uses this object. The closure holds only a weak reference: the lock fails once
// the object is gone, and the flag covers the time while the destructor is still running.
void Window::onMain(std::function<void()> fn) {
  OnMain([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) fn();
  });
}

// ----- window events ----------------------------------------------------------------------

gboolean Window::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Both ways out return TRUE, because GTK's default answer to this event would destroy the window
  // while this object still points to it.
  auto* w = static_cast<Window*>(self);
  if (w->opt_.app->beforeClose()) {
    gtk_widget_hide(GTK_WIDGET(w->window_));
    return TRUE;
  }
  gtk_main_quit();
  return TRUE;
}

gboolean Window::onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window_, &x, &y);
  gtk_window_get_size(w->window_, &width, &height);
  // Remembered for WindowRect, which answers with it while the window is hidden.
  w->lastRect_ = Rect{x, y, width, height};
  // Applies only once RoundWindow has set a shape. applyShape stores the new size, so events that
  // merely move the window don't rebuild the outline.
  if (w->shaped_ && (w->shaped_->w != width || w->shaped_->h != height)) {
    w->applyShape({width, height});
  }
  return FALSE;
}

// Joins the rectangles of the rounded outline into one region and clips the window to it. GTK
// keeps its own copy, so the region is destroyed here.
void Window::applyShape(app::placement::Size size) {
  shaped_ = size;
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : app::placement::RoundedOutline(size, app::placement::kCornerRadius)) {
    const cairo_rectangle_int_t c{r.x, r.y, r.w, r.h};
    cairo_region_union_rectangle(region, &c);
  }
  // A shape rather than a transparent visual: it needs no compositor.
  gtk_widget_shape_combine_region(GTK_WIDGET(window_), region);
  cairo_region_destroy(region);
}

void Window::onDragData(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                        guint, guint time, gpointer self) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> list;
  // The list pointer is null when the data holds no URIs; the loop then adds nothing, and the drag
  // is finished as unsuccessful. FALSE in the finish call tells the source not to delete its data.
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  gtk_drag_finish(ctx, !list.empty(), FALSE, time);
  static_cast<Window*>(self)->DeliverDrop(list);
}

// The page's message carries no position, so the pointer is asked for it. Button 1 is GDK's left
// button, which the page's script knows as button 0. Before the window is realized there is
// nothing to move, and the method returns.
void Window::beginDrag() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

// ----- dialogs, clipboard, folders ----------------------------------------------------------

gboolean Window::onFileChooser(WebKitWebView*, WebKitFileChooserRequest* req, gpointer self) {
  // Answers the page's file input with the program's own dialog. TRUE on both ways out keeps
  // WebKit from showing its chooser as well.
  auto* w = static_cast<Window*>(self);
  app::FileDialog d;
  d.title = "选择文件";
  auto chosen = w->fileDialog(d, Choose::kOpen);
  const std::optional<std::string> path =
      chosen && !chosen->empty() ? std::optional<std::string>(chosen->front()) : std::nullopt;
  if (!path) {
    webkit_file_chooser_request_cancel(req);
    return TRUE;
  }
  // The page hands a picked file to the next method that opens a file, as it does through the
  // browser bridge's upload.
  {
    // The open methods may take the path on another thread, hence the lock.
    std::lock_guard lk(w->pickedMu_);
    w->picked_ = *path;
  }
  const gchar* files[] = {path->c_str(), nullptr};
  webkit_file_chooser_request_select_files(req, files);
  return TRUE;
}

// Shows a file chooser and waits for the user, from any thread. An empty list means the user
// cancelled; an error means the main loop ended before answering.
Result<std::vector<std::string>> Window::fileDialog(const app::FileDialog& d, Choose mode) {
  const bool save = mode == Choose::kSave;
  auto r = OnMainWait<std::vector<std::string>>([this, &d, save, mode] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(
        d.title.c_str(), window_, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        "取消", GTK_RESPONSE_CANCEL, save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(fc, mode == Choose::kOpenMany);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!d.defaultName.empty()) gtk_file_chooser_set_current_name(fc, d.defaultName.c_str());
    }
    if (!d.notice.empty()) {
      GtkWidget* notice = gtk_label_new(d.notice.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
      gtk_label_set_xalign(GTK_LABEL(notice), 0);
      gtk_widget_show(notice);
      gtk_file_chooser_set_extra_widget(fc, notice);
    }
    for (const auto& f : d.filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      // "*.a;*.b" lists several patterns; an entry with a slash is a MIME type.
      std::string_view rest = f.pattern;
      // For "*.a;*.b" the first round finds the semicolon at 3, adds "*.a" and keeps "*.b"; the
      // second finds none, adds "*.b" and ends the loop. Empty entries, as in "*.a;;*.b", are
      // skipped.
      while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string one(rest.substr(0, semi));
        if (one.find('/') != std::string::npos) {
          gtk_file_filter_add_mime_type(ff, one.c_str());
        } else if (!one.empty()) {
          gtk_file_filter_add_pattern(ff, one.c_str());
        }
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      }
      // The chooser takes ownership of the filter, so it isn't released here.
      gtk_file_chooser_add_filter(fc, ff);
    }
    std::vector<std::string> out;
    // Runs a nested main loop, so the window keeps painting and queued work goes on while the
    // dialog is open.
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(fc);
      for (GSList* n = names; n != nullptr; n = n->next) {
        out.emplace_back(static_cast<const char*>(n->data));
      }
      g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dlg);
    return out;
  });
  if (!r) return Fail(std::string(app::kShellNotReady));
  return *r;
}

namespace {
// An empty string stands for a cancelled dialog.
std::string firstOf(std::vector<std::string> paths) {
  return paths.empty() ? std::string() : std::move(paths.front());
}
}  // namespace

Result<std::string> Window::SaveFileDialog(const app::FileDialog& d) {
  auto r = fileDialog(d, Choose::kSave);
  if (!r) return Fail(r.error());
  return firstOf(std::move(*r));
}

Result<std::string> Window::OpenFileDialog(const app::FileDialog& d) {
  {
    // A file the page has already picked is used once instead of asking again; the exchange clears
    // it, so the next call shows a dialog. The lock ends before the dialog opens: holding it while
    // waiting for the GTK thread would deadlock with onFileChooser, which takes it there.
    std::lock_guard lk(pickedMu_);
    if (!picked_.empty()) return std::exchange(picked_, std::string());
  }
  auto r = fileDialog(d, Choose::kOpen);
  if (!r) return Fail(r.error());
  return firstOf(std::move(*r));
}

Result<std::vector<std::string>> Window::OpenFilesDialog(const app::FileDialog& d) {
  {
    std::lock_guard lk(pickedMu_);
    // The picked file comes back as a list of one, without the dialog for several files.
    if (!picked_.empty()) return std::vector<std::string>{std::exchange(picked_, std::string())};
  }
  return fileDialog(d, Choose::kOpenMany);
}

Status Window::SetClipboard(std::string_view text) {
  const bool ok = OnMainWait([t = std::string(text)] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.data(), gint(t.size()));
    // Asks the clipboard manager to keep the text, so it can outlive the program.
    gtk_clipboard_store(cb);
  });
  if (!ok) return Fail(std::string(app::kShellNotReady));
  return {};
}

Status Window::OpenFolder(const fs::path& dir) {
  GFile* f = g_file_new_for_path(dir.c_str());
  gchar* uri = g_file_get_uri(f);
  g_object_unref(f);
  GError* err = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) {
    // The message is copied before the error that owns it is freed.
    std::string msg = err != nullptr ? err->message : "cannot open folder";
    if (err != nullptr) g_error_free(err);
    return Fail(msg);
  }
  return {};
}

// ----- desktop shell ------------------------------------------------------------------------

void Window::ShowWindow() {
  onMain([this] {
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    // Above everything for a moment, so it comes to the front even when another program
    // holds the focus.
    gtk_window_set_keep_above(window_, TRUE);
    // The timer outlives the closure that started it, so it needs its own check that the window
    // still exists.
    timeoutOnce(200, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (auto a = alive.lock(); a && *a) gtk_window_set_keep_above(window_, FALSE);
    });
  });
}

std::optional<Rect> Window::WindowRect() {
  auto r = OnMainWait<std::optional<Rect>>([this]() -> std::optional<Rect> {
    // A hidden window has no dependable position on the screen, so the last one seen by
    // onConfigure is returned.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return lastRect_;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    return Rect{x, y, w, h};
  });
  // The outer optional is empty when the main loop ended; the caller sees that as no rectangle.
  return r ? *r : std::nullopt;
}

app::placement::Screen Window::Screen() {
  auto s = OnMainWait<app::placement::Screen>([this] {
    app::placement::Screen out;
    GdkDisplay* disp = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // Null until the window is realized; no monitor matches then, and windowMonitor keeps its
    // default.
    GdkMonitor* mine = gw != nullptr ? gdk_display_get_monitor_at_window(disp, gw) : nullptr;
    const int n = gdk_display_get_n_monitors(disp);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(disp, i);
      GdkRectangle g, wa;
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      out.monitors.push_back({Rect{g.x, g.y, g.width, g.height}, Rect{wa.x, wa.y, wa.width, wa.height}});
      if (m == mine) out.windowMonitor = size_t(i);
    }
    // Some displays name no primary monitor, and the primary work area then keeps its default.
    if (GdkMonitor* p = gdk_display_get_primary_monitor(disp)) {
      GdkRectangle wa;
      gdk_monitor_get_workarea(p, &wa);
      out.primaryWorkArea = Rect{wa.x, wa.y, wa.width, wa.height};
    }
    if (!out.monitors.empty()) {
      out.screen = {out.monitors[0].bounds.w, out.monitors[0].bounds.h};
    }
    // GDK reports logical pixels, already divided by the scale: the arithmetic at 96 dpi
    // gives the sizes the scaled arithmetic gives over physical pixels.
    out.dpi = 96;
    return out;
  });
  return s ? *s : app::placement::Screen{};
}

void Window::PlaceWindow(app::placement::Size size, std::optional<app::placement::Point> pos) {
  onMain([this, size, pos] {
    // The view's size request has to change as well, because the fixed-size window follows its
    // content and the resize alone wouldn't hold.
    gtk_widget_set_size_request(GTK_WIDGET(view_), size.w, size.h);
    gtk_window_resize(window_, size.w, size.h);
    if (pos) {
      gtk_window_move(window_, pos->x, pos->y);
      return;
    }
    GdkDisplay* disp = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    // Without a given position the window is centred in a work area: that of the monitor it is on,
    // else of the primary one, else of the first. With no monitor at all it stays where it is.
    GdkMonitor* m = gw != nullptr ? gdk_display_get_monitor_at_window(disp, gw)
                                  : gdk_display_get_primary_monitor(disp);
    if (m == nullptr) m = gdk_display_get_monitor(disp, 0);
    if (m == nullptr) return;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    const auto p = app::placement::CenterIn(Rect{wa.x, wa.y, wa.width, wa.height}, size);
    gtk_window_move(window_, p.x, p.y);
  });
}

// Sets the first shape; from then on onConfigure renews it when the size changes.
void Window::RoundWindow() {
  onMain([this] {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    applyShape({width, height});
  });
}

void Window::StartTray(app::TrayHandlers h) {
  onMain([this, h = std::move(h)]() mutable {
    // A second start keeps the existing tray and drops the new handlers.
    if (tray_) return;
    tray_ = std::make_unique<Tray>(opt_.dataDir / "icons", std::move(h),
                                   [this](std::function<void()> fn) { (void)serial_.Post(std::move(fn)); });
  });
}

void Window::UpdateTray(const app::TrayView& v) {
  onMain([this, v] {
    // An update that comes before the tray starts or after it ends has no effect.
    if (tray_) tray_->Update(v);
  });
}

void Window::SetTrayLine(const std::string& title) {
  onMain([this, title] {
    if (tray_) tray_->SetLine(title);
  });
}

void Window::EndTray() {
  onMain([this] { tray_.reset(); });
}

// Waits for the GTK thread because the caller needs to know the outcome. False means either that
// the registration failed or that the main loop has ended. The handler itself runs on the serial_
// queue, and hotkey_ holds the registration until Stop.
bool Window::RegisterHotkey(std::function<void()> handler) {
  auto ok = OnMainWait<bool>([this, handler = std::move(handler)]() mutable {
    auto hk = platform::RegisterHotkey("<Ctrl><Alt>S", [this, handler] {
      (void)serial_.Post(handler);
    });
    if (!hk) return false;
    hotkey_ = std::move(*hk);
    return true;
  });
  return ok && *ok;
}

// The delay is counted from the moment the main loop picks up the request. The timer fires on the
// GTK thread and only posts the function to serial_; if the window is gone by then, the function
// doesn't run.
void Window::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  onMain([this, delay, fn = std::move(fn)] {
    timeoutOnce(guint(delay.count()), [this, alive = std::weak_ptr<bool>(alive_), fn] {
      if (auto a = alive.lock(); a && *a) (void)serial_.Post(fn);
    });
  });
}

}  // namespace velk::desktop
