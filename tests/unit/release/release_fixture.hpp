#pragma once
// A signing key made at run time and a small valid release for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/pack.hpp"
#include "release/sign.hpp"

namespace velk::release::test {

inline const SigningKey& TestKey() {
  static const SigningKey k = [] {
    auto r = GenerateSigningKey();
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return k;
}

struct TestRelease {
  std::vector<ZipEntry> files;
  std::string zip;
  Manifest manifest;
};

inline TestRelease MakeRelease(std::vector<ZipEntry> files, std::string_view version = "1.2.0",
                               std::string_view platform = "linux-amd64") {
  TestRelease r;
  r.files = std::move(files);
  auto zip = BuildZip(r.files);
  if (!zip) throw std::runtime_error(zip.error().Text());
  r.zip = *zip;
  r.manifest = DescribeRelease("stable", platform, version, "2026-03-01T10:00:00Z", "修复",
                               "velk-" + std::string(version) + ".zip", r.files, r.zip);
  return r;
}

inline TestRelease DefaultRelease() {
  return MakeRelease({{"velk", std::string(3000, 'x'), 0100755}, {"readme.txt", "hello"}});
}

/// Collects what is written, in memory.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view d) override {
    out += d;
    return {};
  }
  std::string out;
};

}  // namespace velk::release::test
