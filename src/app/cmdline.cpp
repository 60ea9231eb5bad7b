#include "app/cmdline.hpp"

namespace velk::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (!args.empty() && args[0] == "--apply-update") {
    cl.applyUpdate = true;
    cl.helperArgs.assign(args.begin() + 1, args.end());
    return cl;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = nullptr;
    if (a == "--help") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--hidden") {
      cl.hidden = true;
    } else if (a == "--resume-accel") {
      cl.resumeAccel = true;
    } else if (a == "--headless") {
      cl.headless = true;
    } else if (a == "--ui-listen") {
      value = &cl.uiListen.emplace();
    } else if (a == "--updated-from") {
      value = &cl.updatedFrom;
    } else if (a == "--update-rollback") {
      value = &cl.updateRollback;
    } else if (a == "--update-ok-file") {
      value = &cl.updateOkFile;
    }
    if (value != nullptr && i + 1 < args.size()) *value = args[++i];
  }
  return cl;
}

std::string HelpText() {
  return "Usage: velk [options]\n"
         "\n"
         "  --hidden            start with the window hidden\n"
         "  --resume-accel      start acceleration once the configuration is loaded\n"
         "  --headless          run without a window; the front end is served to a browser\n"
         "  --ui-listen ADDR    loopback address for the headless front end (host:port)\n"
         "  --help              print this text and exit\n"
         "  --version           print the version and exit\n"
         "\n"
         "Data folder: $VELK_DATA_DIR, else $XDG_CONFIG_HOME/VELK加速器 (~/.config/VELK加速器).\n";
}

}  // namespace velk::app
