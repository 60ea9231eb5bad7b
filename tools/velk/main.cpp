// The desktop program's entry point. Until the application layer lands, `velk` imports the
// lines given on standard input or as files and prints the pool, which exercises the line
// formats end to end.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/manager.hpp"

int main(int argc, char** argv) {
  velk::engine::Manager m("", "", false);
  std::stringstream text;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        std::cerr << "velk: cannot read " << argv[i] << "\n";
        return 2;
      }
      text << f.rdbuf() << "\n";
    }
  } else {
    text << std::cin.rdbuf();
  }
  auto added = m.AddLineText(text.str());
  if (!added) {
    std::cerr << "velk: " << added.error().Text() << "\n";
    return 1;
  }
  std::cout << "added " << *added << ", skipped " << m.LastSkipped() << ", bad " << m.LastBad()
            << "\n";
  for (const auto& l : m.GetPool().List()) {
    std::cout << l->ID << "\t" << velk::engine::LineTypeString(l->Type) << "\t" << l->Address()
              << (l->Label.empty() ? "" : "\t" + l->Label) << "\n";
  }
  return 0;
}
