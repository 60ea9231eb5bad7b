// /proc for the process list; desktop entries and the GTK icon theme for program icons. The
// icon theme is used without a display (a theme of its own, not the screen's), one caller at a
// time, and lives for the whole process: GTK may still hold an idle callback on it.

#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/procs.hpp"

namespace velk::platform {

namespace {

// Windows' large shell icon size.
constexpr int kIconSize = 32;
// How long the index of desktop entries is trusted before it is built again.
constexpr auto kIndexTTL = std::chrono::seconds(10);

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string out(buf, static_cast<size_t>(n));
  // The file was replaced or removed while running: the path still names the program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string commOf(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

/// Desktop entries by the executable they start: the resolved path, and the file name.
struct AppIndex {
  std::map<std::string, GPtr<GIcon>> byPath;
  std::map<std::string, GPtr<GIcon>> byName;
  std::chrono::steady_clock::time_point built;
};

void addIcon(std::map<std::string, GPtr<GIcon>>& m, const std::string& key, GIcon* icon) {
  if (key.empty() || m.count(key) != 0) return;
  m.emplace(key, GPtr<GIcon>(G_ICON(g_object_ref(icon))));
}

AppIndex buildIndex() {
  AppIndex idx;
  idx.built = std::chrono::steady_clock::now();
  GList* all = g_app_info_get_all();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* info = static_cast<GAppInfo*>(l->data);
    GIcon* icon = g_app_info_get_icon(info);
    const char* exe = g_app_info_get_executable(info);
    if (icon != nullptr && exe != nullptr && *exe != '\0') {
      std::string path;
      if (exe[0] == '/') {
        path = exe;
      } else if (gchar* found = g_find_program_in_path(exe)) {
        path = found;
        g_free(found);
      }
      if (!path.empty()) addIcon(idx.byPath, realPath(path), icon);
      addIcon(idx.byName, baseName(exe), icon);
      // Entries that start a wrapper script are still found by the program's own name.
      if (const char* id = g_app_info_get_id(info)) {
        std::string name = id;
        if (name.ends_with(".desktop")) name.resize(name.size() - 8);
        addIcon(idx.byName, name, icon);
      }
    }
  }
  g_list_free_full(all, g_object_unref);
  return idx;
}

class LinuxProcessSource final : public ProcessSource {
 public:
  std::vector<ProcEntry> Snapshot() override {
    std::vector<ProcEntry> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
      const uint32_t p = static_cast<uint32_t>(pid);
      std::string name = baseName(readLink("/proc/" + std::to_string(p) + "/exe"));
      if (name.empty()) name = commOf(p);
      if (name.empty()) continue;  // gone meanwhile
      out.push_back({p, std::move(name)});
    }
    ::closedir(dir);
    return out;
  }

  std::string ExePathOf(uint32_t pid) override {
    return readLink("/proc/" + std::to_string(pid) + "/exe");
  }

  std::string IconPNG(const std::string& exePath) override {
    if (exePath.empty()) return {};
    std::lock_guard lk(mu_);
    GtkIconTheme* theme = sharedTheme();
    if (!index_ || std::chrono::steady_clock::now() - index_->built > kIndexTTL) {
      index_ = std::make_unique<AppIndex>(buildIndex());
    }
    GIcon* icon = nullptr;
    if (auto it = index_->byPath.find(realPath(exePath)); it != index_->byPath.end()) {
      icon = it->second.get();
    } else if (auto n = index_->byName.find(baseName(exePath)); n != index_->byName.end()) {
      icon = n->second.get();
    }
    if (icon != nullptr) {
      if (std::string png = render(theme, icon); !png.empty()) return png;
    }
    return typeIcon(theme, exePath);
  }

 private:
  static GtkIconTheme* sharedTheme() {
    static GtkIconTheme* theme = gtk_icon_theme_new();
    return theme;
  }

  /// The icon of the file's type, as a file manager would show it.
  static std::string typeIcon(GtkIconTheme* theme, const std::string& path) {
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON,
                                           G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) return {};
    GIcon* icon = g_file_info_get_icon(info.get());
    return icon != nullptr ? render(theme, icon) : std::string();
  }

  static std::string render(GtkIconTheme* theme, GIcon* icon) {
    GPtr<GtkIconInfo> found(gtk_icon_theme_lookup_by_gicon(
        theme, icon, kIconSize,
        static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE | GTK_ICON_LOOKUP_USE_BUILTIN)));
    if (!found) return {};
    GError* err = nullptr;
    GPtr<GdkPixbuf> pix(gtk_icon_info_load_icon(found.get(), &err));
    g_clear_error(&err);
    if (!pix || gdk_pixbuf_get_width(pix.get()) > 256 || gdk_pixbuf_get_height(pix.get()) > 256) {
      return {};
    }
    gchar* buf = nullptr;
    gsize len = 0;
    if (!gdk_pixbuf_save_to_buffer(pix.get(), &buf, &len, "png", &err, nullptr)) {
      g_clear_error(&err);
      return {};
    }
    std::string out(buf, len);
    g_free(buf);
    return out;
  }

  static inline std::mutex mu_;  // the shared icon theme and the index, one caller at a time
  std::unique_ptr<AppIndex> index_;
};

}  // namespace

std::unique_ptr<ProcessSource> NewProcessSource() { return std::make_unique<LinuxProcessSource>(); }

}  // namespace velk::platform
