/*
 * Checks that a package is unpacked only when it agrees with its manifest, and that a refused one
 * leaves the target folder as it was. Archives are built in memory, sometimes altered, then
 * extracted into a temporary folder whose listing is compared afterwards. The copy that underlies
 * this is tested separately for its byte count, its hash and its progress reports.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/codec.hpp"
#include "release/errors.hpp"
#include "release/pack.hpp"
#include "unit/release/release_fixture.hpp"

namespace velk::release {
namespace {

namespace fs = std::filesystem;
using test::DefaultRelease;
using test::StringWriter;
using test::MakeRelease;

// A reader handing out a few bytes at a time, to see every report.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Returns at most step_ bytes, or fewer if the caller's buffer is smaller. Once pos_ reaches the
  // end the slice is empty, so the inner reader is the one to signal the end of data.
  Result<size_t> Read(char* buf, size_t n) override {
    BytesReader r(std::string_view(data_).substr(pos_, std::min(step_, n)));
    auto got = r.Read(buf, n);
    pos_ += *got;
    return got;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// A folder of its own for each instance, removed with its contents on destruction. The process id
// keeps parallel runs apart and the counter separates folders within one run.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("velk-pack-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(Package, ExtractWritesEveryFile) {
  auto rel = DefaultRelease();
  TempDir dir;
  BytesReaderAt r(rel.zip);
  auto names = Extract(r, static_cast<int64_t>(rel.zip.size()), rel.manifest, dir.path());
  ASSERT_TRUE(names) << names.error().Text();
  // The returned names are not sorted: velk comes first here, while the folder listing puts
  // readme.txt first.
  EXPECT_EQ(*names, (std::vector<std::string>{"velk", "readme.txt"}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"readme.txt", "velk"}));
  std::ifstream f(dir.path() / "readme.txt");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "hello");
  // Mode 0644 exactly, so even the main program comes out without an execute bit.
  EXPECT_EQ(fs::status(dir.path() / "velk").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// Every way a package can differ from its manifest; Extract leaves the folder as it was.
TEST(Package, RefusalsLeaveNothingBehind) {
  const std::string mis = std::string(ErrMismatch().Text()) + "：";
  auto base = DefaultRelease();
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;  // the archive; the manifest stays the default release's
    std::string want;
    std::function<std::string(std::string)> mangle;  // applied to the zip bytes
  };
  auto files = base.files;
  auto plus = [&](ZipEntry e) {
    auto v = files;
    v.push_back(std::move(e));
    return v;
  };
  auto tamperedLast = files;
  // Keeping the length at 5 gets the entry past the size check, so only the hash can catch it.
  tamperedLast[1].data = "hellO";  // same size, one byte changed
  auto tamperedFirst = files;
  tamperedFirst[1].data = "hellO";
  // Puts the bad file first. Together with the case above, this covers failing both before and
  // after a good file has been written.
  std::swap(tamperedFirst[0], tamperedFirst[1]);
  auto dirEntry = files;
  // The name is in the manifest, so it is the Unix directory mode that gets the entry refused. The
  // link below likewise carries the right name and the right 5 bytes.
  dirEntry[1] = {"readme.txt", "", 040755};
  auto linkEntry = files;
  linkEntry[1] = {"readme.txt", "hello", 0120777};
  auto dotdot = files;
  dotdot[1] = {"../readme.txt", "hello"};
  auto sized = files;
  sized[1].data = "hello!";

  const std::vector<Case> cases = {
      {"extra entry", plus({"extra.txt", "x"}), mis + "包里有 3 个文件，清单写的是 2 个", nullptr},
      {"dot-dot entry", dotdot, mis + "包里有清单之外的文件 \"../readme.txt\"", nullptr},
      {"directory entry", dirEntry, mis + "包里有清单之外的文件 \"readme.txt\"", nullptr},
      {"symbolic link entry", linkEntry, mis + "包里有清单之外的文件 \"readme.txt\"", nullptr},
      {"recorded size differs", sized, mis + "readme.txt 的大小与清单不一致", nullptr},
      {"tampered after a good file", tamperedLast, mis + "readme.txt 的哈希与清单不一致", nullptr},
      {"tampered first", tamperedFirst, mis + "readme.txt 的哈希与清单不一致", nullptr},
      {"truncated archive", files, "", [](std::string z) { return z.substr(0, z.size() - 30); }},
      {"not a zip", files, "", [](std::string z) { return std::string(z.size(), 'z'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = BuildZip(c.entries);
    ASSERT_TRUE(zip);
    std::string bytes = c.mangle ? c.mangle(*zip) : *zip;
    TempDir dir;
    BytesReaderAt r(bytes);
    auto got = Extract(r, static_cast<int64_t>(bytes.size()), base.manifest, dir.path());
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsKind(got.error(), ErrMismatch())) << got.error().Text();
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      // The text in brackets is the reason the zip could not be opened, so only the part before it
      // is compared.
      EXPECT_TRUE(got.error().Text().starts_with(mis + "不是有效的 zip（")) << got.error().Text();
    }
    EXPECT_TRUE(dir.entries().empty());
  }

  BytesReaderAt r(base.zip);
  // The stated size is 536870912 + 1 although the buffer is small and a good zip. The refusal thus
  // rests on the number passed in, before the archive is examined.
  auto big = walkPackage(r, kMaxPackage + 1, base.manifest, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), mis + "更新包大小 536870913 字节");
}

TEST(Package, ExtractRefusesALeftoverPartFile) {
  auto rel = DefaultRelease();
  TempDir dir;
  // Extract writes each file under a dotted .part name first and will not reuse one that exists,
  // so this blocks readme.txt after velk is already out.
  std::ofstream(dir.path() / ".readme.txt.part") << "old";
  BytesReaderAt r(rel.zip);
  auto got = Extract(r, static_cast<int64_t>(rel.zip.size()), rel.manifest, dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), std::string(ErrMismatch().Text()) + "：readme.txt（file exists）");
  // The file extracted before it is gone again; the stranger's file is left alone.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{".readme.txt.part"}));
}

// A wrong length also changes the hash, yet the count must be the error reported. The hash message
// is left for data of the right length.
TEST(CopyHash, CountsBeforeHash) {
  const std::string data(1000, 'q');
  const std::string h = HexEncode(AsText(Sha256(data)));
  const std::string mis = std::string(ErrMismatch().Text()) + "：";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exact", data, ""},
      {"one byte more", data + "q", mis + "应为 1000 字节，实际 1001 字节"},
      {"truncated", data.substr(0, 999), mis + "应为 1000 字节，实际 999 字节"},
      {"changed", std::string(999, 'q') + "r", mis + "SHA-256 不匹配"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter w;
    BytesReader r(c.body);
    auto st = CopyHash(w, r, 1000, h);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(w.out, data);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(CopyHash, ProgressEveryStepAndOnceAtTheEnd) {
  const int64_t size = 1'000'000;
  const std::string data(size, 'p');
  // The reader offers up to 100,000 bytes per call, more than the copy asks for, so the copy's own
  // 32 KiB buffer sets the pace.
  TrickleReader r(data, 100'000);
  StringWriter w;
  std::vector<int64_t> seen;
  auto st = CopyHash(w, r, size, HexEncode(AsText(Sha256(data))),
                     [&](int64_t done) { seen.push_back(done); });
  ASSERT_TRUE(st);
  // The step is max(size/100, 256 KiB); the copy reads 32 KiB at a time, which meets each
  // step exactly. Then the final count.
  EXPECT_EQ(seen, (std::vector<int64_t>{262'144, 524'288, 786'432, 1'000'000}));
}

}  // namespace
}  // namespace velk::release
