#pragma once
// The front end's files as the browser bridge serves them. A provider maps a path below the
// root ("index.html", "assets/app.js") to the file's bytes; the built front end plugs in its
// embedded files, and until then a small built-in page stands in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::bridge {

struct Asset {
  std::string body;
};

/// `path` has no leading slash; the root is asked for as "index.html".
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

/// The Content-Type for a file name's extension (application/octet-stream when unknown).
std::string_view ContentTypeFor(std::string_view path);

/// A page that says the front end is not built and shows the version, the live status and
/// the event stream through the bridge, so the bridge can be checked by hand end to end.
AssetProvider BuiltinAssets();

/// The built front end compiled into the program (library velk_frontend_assets); the built-in
/// page when the program was configured without it.
AssetProvider FrontendAssets();

}  // namespace velk::bridge
