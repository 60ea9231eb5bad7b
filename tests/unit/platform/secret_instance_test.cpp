#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/instance.hpp"
#include "platform/linux/secret_linux.hpp"
#include "support/process.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SecretProtector, SealsOpensAndRejectsForeignOrAlteredData) {
  test::TempDir dir;
  const fs::path key = fs::path(dir.Path()) / "velk" / "secret.key";
  auto p = NewKeyFileProtector(key);
  EXPECT_FALSE(p->Unprotect(std::string(40, 'x')));  // no key yet: nothing to open with

  auto sealed = p->Protect("pa:ss\0word" + std::string(1, '\xff'));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealed->find("pa:ss"), std::string::npos);
  auto again = p->Protect("pa:ss\0word" + std::string(1, '\xff'));
  ASSERT_TRUE(again);
  EXPECT_NE(*sealed, *again);  // fresh nonce each time

  // A second protector on the same file (a later run) opens it.
  auto opened = NewKeyFileProtector(key)->Unprotect(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "pa:ss\0word" + std::string(1, '\xff'));

  std::string altered = *sealed;
  altered[altered.size() / 2] ^= 1;
  EXPECT_FALSE(p->Unprotect(altered));
  EXPECT_FALSE(p->Unprotect(sealed->substr(0, 27)));

  // Another user's (or machine's) key cannot open it.
  auto other = NewKeyFileProtector(fs::path(dir.Path()) / "other" / "secret.key");
  ASSERT_TRUE(other->Protect("x"));
  EXPECT_FALSE(other->Unprotect(*sealed));

  auto empty = p->Protect("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(p->Unprotect(*empty).value_or("?"), "");
}

TEST(SecretProtector, KeyFileIsPrivateAndCreatedOnceUnderRace) {
  test::TempDir dir;
  const fs::path key = fs::path(dir.Path()) / "share" / "velk" / "secret.key";
  constexpr int kRacers = 8;
  std::vector<std::shared_ptr<SecretProtector>> ps;
  for (int i = 0; i < kRacers; ++i) ps.push_back(NewKeyFileProtector(key));
  std::vector<std::string> sealed(kRacers);
  std::vector<std::thread> th;
  for (int i = 0; i < kRacers; ++i) {
    th.emplace_back([&, i] { sealed[static_cast<size_t>(i)] = ps[static_cast<size_t>(i)]->Protect("v").value_or(""); });
  }
  for (auto& t : th) t.join();
  // Every racer ended up with the one published key.
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_FALSE(sealed[static_cast<size_t>(i)].empty());
    EXPECT_EQ(ps[0]->Unprotect(sealed[static_cast<size_t>(i)]).value_or(""), "v") << i;
  }
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(modeOf(key.parent_path()), 0700u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left behind

  // A loosened key file is tightened on the next read; a malformed one is refused.
  ::chmod(key.c_str(), 0644);
  EXPECT_EQ(NewKeyFileProtector(key)->Unprotect(sealed[0]).value_or(""), "v");
  EXPECT_EQ(modeOf(key), 0600u);
  std::ofstream(key, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_FALSE(NewKeyFileProtector(key)->Protect("v"));
}

TEST(SecretProtector, DefaultKeyFileFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(DefaultSecretKeyFile(), fs::path("/x/data/velk/secret.key"));
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as XDG asks
    EXPECT_EQ(DefaultSecretKeyFile(), fs::path(home) / ".local/share/velk/secret.key");
  }
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(SingleInstance, LaterClaimsHandOverUntilTheLockIsReleased) {
  test::TempDir dir;
  std::atomic<int> launches{0};
  auto first = ClaimSingleInstance(dir.Path(), "velk-test", [&] { ++launches; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->lock);

  // flock belongs to the open file, so a second claim in this process behaves like another
  // process would.
  for (int i = 1; i <= 2; ++i) {
    auto later = ClaimSingleInstance(dir.Path(), "velk-test", [] { FAIL(); });
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->lock);
    EXPECT_TRUE(later->handedOver);
    EXPECT_EQ(launches.load(), i);  // acted on before the acknowledgement
  }

  first->lock.reset();
  auto next = ClaimSingleInstance(dir.Path(), "velk-test", {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->lock);
  // The new holder takes over the hand-over channel as well.
  auto probe = ClaimSingleInstance(dir.Path(), "velk-test", {});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->handedOver);
}

}  // namespace
}  // namespace velk::platform
