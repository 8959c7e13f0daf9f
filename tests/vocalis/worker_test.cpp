#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vocalis/vocalis_main.hpp"

namespace vm = plumacast::vocalis_main;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vocalis-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<char> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<char>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(ParseArgs, Table) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<vm::Args> expect;
  };
  const std::vector<Case> cases = {
      {{"vocalis"}, std::nullopt},
      {{"vocalis", "m.bin"}, vm::Args{"m.bin", 2, std::nullopt}},
      {{"vocalis", "m.bin", "--threads", "4"}, vm::Args{"m.bin", 4, std::nullopt}},
      {{"vocalis", "m.bin", "--threads", "+4"}, vm::Args{"m.bin", 4, std::nullopt}},
      {{"vocalis", "m.bin", "--threads", "16"}, vm::Args{"m.bin", 16, std::nullopt}},
      {{"vocalis", "m.bin", "--threads", "0"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "17"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "-4"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", " 4"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "4 "}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", ""}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "+"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "++4"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "0x4"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "99999999999999999999"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "\xff"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads", "3", "--threads", "5"},
       vm::Args{"m.bin", 5, std::nullopt}},
      {{"vocalis", "m.bin", "--gpu-dir", "A", "--gpu-dir", "B"}, vm::Args{"m.bin", 2, "B"}},
      {{"vocalis", "m.bin", "--gpu-dir", "\xff\xfe", "--threads", "3"},
       vm::Args{"m.bin", 3, "\xff\xfe"}},
      {{"vocalis", "m.bin", "--gpu-dir"}, std::nullopt},
      {{"vocalis", "\xff.bin"}, vm::Args{"\xff.bin", 2, std::nullopt}},
      {{"vocalis", "m.bin", "4"}, std::nullopt},
      {{"vocalis", "m.bin", "--thread", "4"}, std::nullopt},
      {{"vocalis", "m.bin", "--threads=4"}, std::nullopt},
      {{"vocalis", "m.bin", "-t", "4"}, std::nullopt},
      {{"vocalis", "m.bin", "\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto* a : c.argv) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    auto got = vm::parse_args(c.argv);
    if (c.expect) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.expect);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Sha256, KnownDigest) {
  const std::string abc = "abc";
  EXPECT_EQ(vm::sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ModelCheck : public ::testing::Test {
 protected:
  const fs::path model_ = VOCALIS_TEST_MODEL;
  const std::uint64_t size_ = VOCALIS_MODEL_SIZE;
  const std::string sha_ = VOCALIS_MODEL_SHA256;
  TempDir dir_;
};

TEST_F(ModelCheck, ThePinnedModelPasses) {
  auto bytes = vm::load_checked_model(model_.string(), size_, sha_);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(bytes->size(), size_);
}

TEST_F(ModelCheck, OtherFilesAreRefused) {
  const auto original = read_all(model_);
  ASSERT_EQ(original.size(), size_);
  auto longer = original;
  longer.push_back('\0');
  const std::vector<char> shorter(original.begin(), original.end() - 1);
  auto changed = original;
  changed[changed.size() / 2] ^= 0x01;
  write_all(dir_.path() / "longer.bin", longer);
  write_all(dir_.path() / "shorter.bin", shorter);
  write_all(dir_.path() / "changed.bin", changed);
  for (const char* name : {"longer.bin", "shorter.bin", "changed.bin", "missing.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(vm::load_checked_model((dir_.path() / name).string(), size_, sha_).has_value());
  }
  EXPECT_FALSE(vm::load_checked_model(dir_.path().string(), size_, sha_).has_value());
}

TEST_F(ModelCheck, AHugeFileIsRefusedBySizeWithoutReadingIt) {
  const fs::path huge = dir_.path() / "huge.bin";
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{100} * 1000 * 1000 * 1000), 0);  // sparse, 100 GB
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vm::load_checked_model(huge.string(), size_, sha_).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
