// velk-sign: makes release signing keys, and signed envelopes and packages from them. The
// private key lives only in the file named on the command line, never in the repository.
//
//   velk-sign gen-key <key.pem>             new Ed25519 key; prints the public key (hex) for
//                                           the build setting VELK_RELEASE_PUBKEY
//   velk-sign pubkey <key.pem>              prints the public key (hex)
//   velk-sign release --key <key.pem> --out <dir> --version <x.y.z> [--platform <p>]
//             [--channel <c>] [--notes <text>] [--published <RFC 3339>] <file>...
//       writes <dir>/download/<version>/velk-<version>-<platform>.zip and the signed envelope
//       <dir>/update/<channel>/latest.json, laid out as the update service serves them.
//       A file is given as <path> or <name>=<path>.
//   velk-sign envelope --key <key.pem> <manifest.json>   prints the envelope of a manifest

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "release/client.hpp"
#include "release/sign.hpp"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::release;

namespace {

int usage() {
  std::cerr << "usage: velk-sign gen-key <key.pem> | pubkey <key.pem> | envelope --key <key.pem> "
               "<manifest.json> | release --key <key.pem> --out <dir> --version <x.y.z> "
               "[--platform p] [--channel c] [--notes t] [--published t] <file>...\n";
  return 2;
}

int fail(const std::string& msg) {
  std::cerr << "velk-sign: " << msg << "\n";
  return 1;
}

Result<SigningKey> loadKey(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return tl::unexpected(pem.error());
  return LoadSigningKey(*pem);
}

std::string nowRFC3339() {
  const time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string cmd = args[0];
  if (cmd == "gen-key" && args.size() == 2) {
    if (fs::exists(args[1])) return fail(args[1] + " exists; not overwritten");
    auto k = GenerateSigningKey();
    if (!k) return fail(k.error().Text());
    if (auto st = WriteFileAtomic(args[1], k->privatePem, 0600); !st) {
      return fail(st.error().Text());
    }
    std::cout << HexEncode(k->publicRaw) << "\n";
    return 0;
  }
  if (cmd == "pubkey" && args.size() == 2) {
    auto k = loadKey(args[1]);
    if (!k) return fail(k.error().Text());
    std::cout << HexEncode(k->publicRaw) << "\n";
    return 0;
  }
  std::string keyPath, out, version, platform(CurrentPlatform()), channel(kChannel), notes;
  std::string published = nowRFC3339();
  std::vector<std::string> rest;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool v = i + 1 < args.size();
    if (v && a == "--key") keyPath = args[++i];
    else if (v && a == "--out") out = args[++i];
    else if (v && a == "--version") version = args[++i];
    else if (v && a == "--platform") platform = args[++i];
    else if (v && a == "--channel") channel = args[++i];
    else if (v && a == "--notes") notes = args[++i];
    else if (v && a == "--published") published = args[++i];
    else rest.push_back(a);
  }
  if (keyPath.empty()) return usage();
  auto key = loadKey(keyPath);
  if (!key) return fail(key.error().Text());

  if (cmd == "envelope" && rest.size() == 1) {
    auto payload = ReadFile(rest[0]);
    if (!payload) return fail(payload.error().Text());
    std::string p = *payload;
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r' || p.back() == ' ')) p.pop_back();
    auto env = MakeEnvelope(*key, p);
    if (!env) return fail(env.error().Text());
    std::cout << *env;
    return 0;
  }
  if (cmd != "release" || out.empty() || version.empty() || rest.empty()) return usage();
  std::vector<ZipEntry> files;
  for (const auto& f : rest) {
    const size_t eq = f.find('=');
    const std::string name = eq == std::string::npos ? fs::path(f).filename().string()
                                                     : f.substr(0, eq);
    const std::string path = eq == std::string::npos ? f : f.substr(eq + 1);
    auto data = ReadFile(path);
    if (!data) return fail(path + ": " + data.error().Text());
    files.push_back({name, std::move(*data)});
  }
  auto zip = BuildZip(files);
  if (!zip) return fail(zip.error().Text());
  const std::string pkg = "velk-" + version + "-" + platform + ".zip";
  Manifest m = DescribeRelease(channel, platform, version, published, notes, pkg, files, *zip);
  if (auto st = m.Validate(); !st) return fail(st.error().Text());
  auto env = MakeEnvelope(*key, ManifestJSON(m));
  if (!env) return fail(env.error().Text());
  const fs::path dl = fs::path(out) / "download" / version;
  const fs::path up = fs::path(out) / "update" / channel;
  std::error_code ec;
  fs::create_directories(dl, ec);
  fs::create_directories(up, ec);
  if (auto st = WriteFileAtomic((dl / pkg).string(), *zip, 0644); !st) {
    return fail(st.error().Text());
  }
  if (auto st = WriteFileAtomic((up / "latest.json").string(), *env, 0644); !st) {
    return fail(st.error().Text());
  }
  std::cout << (dl / pkg).string() << "\n" << (up / "latest.json").string() << "\n";
  return 0;
}
