/*
 * Tests what the worker does before it serves requests: it parses its arguments and makes sure
 * that the model file is the pinned one. ModelCheck compares files with the pinned size and
 * digest, and ModelRecord extends it with a copy of the model and a folder for records. There, a
 * first check hashes the copy and may leave a record of the file's identity, and a later check may
 * rely on that record in place of hashing. The tests therefore change the file, the record or the
 * permissions between two checks and see which way the second one goes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vocalis/vocalis_main.hpp"

namespace vm = vocalis;
namespace fs = std::filesystem;

namespace {

// Owns its folder and removes it with all its contents when it goes away. Do not copy an object of
// this class: the copy's destructor would delete the folder while the first one still uses it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vocalis-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the writable
    // buffer of a string that lives until the path is copied.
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
  // The model path comes first and is required; threads default to 2 and must lie between 1 and
  // 16. A number may have one leading plus and otherwise consists of digits only, and one too
  // large for the integer type is refused, not wrapped. Of a repeated option the last value wins.
  // Paths are taken as raw bytes, so they need not be valid UTF-8.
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

// Path, size and digest come from the build and must describe the same file. The framework makes a
// new fixture for each test, so each one also gets its own empty folder.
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
  // The variants below differ from the pinned size by exactly one byte only if the original has
  // that size.
  ASSERT_EQ(original.size(), size_);
  auto longer = original;
  longer.push_back('\0');
  const std::vector<char> shorter(original.begin(), original.end() - 1);
  auto changed = original;
  // Flipping one bit always changes the byte and keeps the size, so only the digest can tell this
  // file from the pinned one.
  changed[changed.size() / 2] ^= 0x01;
  write_all(dir_.path() / "longer.bin", longer);
  write_all(dir_.path() / "shorter.bin", shorter);
  write_all(dir_.path() / "changed.bin", changed);
  for (const char* name : {"longer.bin", "shorter.bin", "changed.bin", "missing.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(vm::load_checked_model((dir_.path() / name).string(), size_, sha_).has_value());
  }
  // A folder given as the model path must fail as well.
  EXPECT_FALSE(vm::load_checked_model(dir_.path().string(), size_, sha_).has_value());
}

TEST_F(ModelCheck, AHugeFileIsRefusedBySizeWithoutReadingIt) {
  const fs::path huge = dir_.path() / "huge.bin";
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // off_t{100} makes the whole product an off_t; in plain int, 100 * 1000 * 1000 * 1000 would
    // overflow.
    ASSERT_EQ(::ftruncate(fd, off_t{100} * 1000 * 1000 * 1000), 0);  // sparse, 100 GB
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vm::load_checked_model(huge.string(), size_, sha_).has_value());
  // Hashing 100 GB takes far longer than a second, so the time limit shows that the size was
  // compared first.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The verified-model record: a start after a successful check skips the
// digest, and nothing about a changed file or a record others could have
// written lets a wrong model through.
class ModelRecord : public ModelCheck {
 protected:
  // The tests overwrite the model and change its permissions, so they work on a copy. The records
  // folder is only named here; the check creates it when it first writes a record.
  void SetUp() override {
    model_copy_ = dir_.path() / "model.bin";
    records_ = (dir_.path() / "records").string();
    write_all(model_copy_, read_all(model_));
  }
  // A clock well past the copy's change time, so that the copy counts as
  // settled without the test waiting.
  static struct timespec later() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 10;
    return now;
  }
  // Without an argument the check is given the later clock, so a good copy gets its record. A test
  // passes a time of its own to make the copy look freshly changed.
  plumacast::base::Result<vm::CheckedModel> check(
      std::optional<struct timespec> at = std::nullopt) {
    return vm::check_model(model_copy_.string(), vm::ModelPin{size_, sha_}, records_,
                           at ? *at : later());
  }
  fs::path record_path() const { return fs::path(records_) / vm::record_name(sha_); }
  void flip_byte_in_place() {
    // Taken before the write, which moves the modification time.
    struct stat before {};
    ASSERT_EQ(::stat(model_copy_.c_str(), &before), 0);
    int fd = ::open(model_copy_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    char c = 0x5a;
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(size_ / 2)), 1);
    // Puts the old access and modification times back. The change time cannot be set this way, so
    // it still shows that the file was touched.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }

  fs::path model_copy_;
  std::string records_;
};

// When the record is believed, the result carries no bytes, so a caller must not expect the model
// in memory. still_unchanged() then compares the file with what was checked.
TEST_F(ModelRecord, TheSecondCheckFindsTheRecordAndLoadsNothingIntoMemory) {
  auto first = check();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->digest_computed);
  EXPECT_EQ(first->bytes.size(), size_);
  ASSERT_TRUE(fs::exists(record_path()));
  EXPECT_EQ(fs::status(record_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto second = check();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_FALSE(second->digest_computed);
  EXPECT_TRUE(second->bytes.empty());
  EXPECT_TRUE(vm::still_unchanged(*second));
}

TEST_F(ModelRecord, AFileRewrittenInPlaceWithItsOldSizeAndTimeIsHashedAndRefused) {
  ASSERT_TRUE(check().has_value());
  flip_byte_in_place();
  auto again = check();
  // The size and modification time still match the record, so a check relying on those two would
  // have let the changed file through.
  EXPECT_FALSE(again.has_value());
}

// The copy was written a moment ago, and a further write within the same clock step could leave
// the same change time. The check still passes by its digest, but leaves no record that such a
// write could slip past.
TEST_F(ModelRecord, AFileChangedJustBeforeItsCheckGetsNoRecord) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto first = check(now);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(ModelRecord, ARecordOthersCouldHaveWrittenIsNotBelieved) {
  ASSERT_TRUE(check().has_value());
  flip_byte_in_place();
  // A forged record for the changed file, in the form the worker writes.
  struct stat st {};
  ASSERT_EQ(::stat(model_copy_.c_str(), &st), 0);
  // Pairs the pinned digest with the identity of the changed file. A check that succeeds has
  // therefore believed the record, and one that fails has hashed the file.
  const std::string forged = vm::format_record(vm::PinRecord{sha_, vm::identity_of(st)});
  auto put_record = [&](fs::perms file_mode, fs::perms dir_mode) {
    // An earlier call may have left the folder with other permissions, so it is reset first, and
    // the modes under test are set last, after the record has been written.
    fs::permissions(records_, fs::perms::owner_all);
    fs::remove(record_path());
    std::ofstream(record_path()) << forged;
    fs::permissions(record_path(), file_mode);
    fs::permissions(records_, dir_mode);
  };
  // Written by this user in a private folder: believed, which shows that the
  // record is the one the worker would read.
  put_record(fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all);
  auto believed = check();
  ASSERT_TRUE(believed.has_value());
  EXPECT_FALSE(believed->digest_computed);

  put_record(fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write,
             fs::perms::owner_all);
  EXPECT_FALSE(check().has_value()) << "record writable by others";
  put_record(fs::perms::owner_read | fs::perms::owner_write,
             fs::perms::owner_all | fs::perms::group_write | fs::perms::others_all);
  EXPECT_FALSE(check().has_value()) << "record folder writable by others";
  fs::permissions(records_, fs::perms::owner_all);

  // A model others may rewrite is hashed at every start, record or not.
  put_record(fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all);
  fs::permissions(model_copy_,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  // Changing the permissions also changes the file's change time, so the forged record no longer
  // fits. A new one is made from the new identity; otherwise the refusal could come from the
  // mismatch and would say nothing about the group's write permission.
  ASSERT_EQ(::stat(model_copy_.c_str(), &st), 0);
  put_record(fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all);
  std::ofstream(record_path(), std::ios::trunc)
      << vm::format_record(vm::PinRecord{sha_, vm::identity_of(st)});
  EXPECT_FALSE(check().has_value()) << "group-writable model";
}

TEST(PinRecordText, OnlyAWholeWellFormedLineParses) {
  // The last number is the single digit 7, so cutting two characters off the line removes it and
  // the line end, which several of the bad cases below use to put another number there.
  const vm::PinRecord r{std::string(64, 'a'), {1, 2, 3, 4, 5, 6, 7}};
  const std::string line = vm::format_record(r);
  ASSERT_EQ(vm::parse_record(line), r);
  // A record has exactly one valid spelling: one line, single spaces, this first word, a digest in
  // lower case, and numbers without sign, leading zero or overflow. The digest starts after the
  // first space and is 64 characters long, so the rest of the line begins 65 characters after that
  // space.
  const std::vector<std::string> bad = {
      "",
      line.substr(0, line.size() - 1),         // no line end
      line.substr(0, line.size() / 2) + "\n",  // torn
      line + line,
      " " + line,
      line.substr(0, line.size() - 1) + " \n",
      "vocalis-model-pin/2" + line.substr(line.find(' ')),
      line.substr(0, line.find(' ') + 1) + std::string(64, 'A') + line.substr(line.find(' ') + 65),
      line.substr(0, line.size() - 2) + "-7\n",
      line.substr(0, line.size() - 2) + "07\n",
      line.substr(0, line.size() - 2) + "99999999999999999999999\n",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(vm::parse_record(text).has_value());
  }
}
