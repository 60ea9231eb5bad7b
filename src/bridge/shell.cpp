/*
 * Yields a factory that starts a bridge over an application's method table and data folder. The
 * drop handler holds the application by reference, so the application must outlive the bridge.
 */
#include "bridge/bridge.hpp"

namespace velk::bridge {

app::HeadlessShellFactory BridgeShellFactory(std::string listen, AssetProvider assets) {
  return [listen = std::move(listen), assets = std::move(assets)](
             app::App& a) -> Result<std::unique_ptr<app::HeadlessShell>> {
    BridgeOptions o;
    // Copied, not moved, so the factory can run again.
    o.assets = assets;
    o.listen = listen.empty() ? "127.0.0.1:0" : listen;
    o.dataDir = a.DataDir();
    auto b = Bridge::Start(app::BuildMethodTable(a), std::move(o));
    if (!b) return Fail(b.error());
    (*b)->SetDropHandler([&a](const std::vector<std::string>& paths) { a.fileDrop(paths); });
    return std::unique_ptr<app::HeadlessShell>(std::move(*b));
  };
}

}  // namespace velk::bridge
