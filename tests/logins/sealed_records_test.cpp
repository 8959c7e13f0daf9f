#include "plumacast/logins/sealed_records.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "../support/temp_dir.hpp"

namespace plumacast::logins {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// No Secret Service answers in these tests: the key is the key file's. The
// address is set before any D-Bus use, and no display means no bus is
// launched for the test.
const bool kNoBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

const std::string kDigest(64, 'a');

// The JSON of one record of a kind, with the parts the cases change.
struct Parts {
  std::string version = "1";
  std::string saved_at = "1700000000";
  std::string extra;  // a member put before the last key, with its comma
  std::string tail;   // text after the document
  std::string pad;    // added to the last text value
};

std::string record_json(const Kind& kind, const Parts& p) {
  const std::string head = "{\"version\":" + p.version +
                           ",\"consent\":true,\"saved_at\":" + p.saved_at + ",\"proxy_digest\":\"" +
                           kDigest + "\",";
  if (&kind == &kBigo) return head + p.extra + "\"account_id\":\"u1" + p.pad + "\"}" + p.tail;
  if (&kind == &kTikTok)
    return head + p.extra + "\"cookies\":[{\"name\":\"sid_tt\",\"value\":\"v" + p.pad +
           "\",\"domain\":\".tiktok.com\",\"path\":\"/\",\"expires\":0,\"secure\":true}]}" + p.tail;
  if (&kind == &kTaobao)
    return "{\"version\":1,\"approval\":" + head + p.extra +
           "\"source\":\"https://item.taobao.com/" + p.pad + "\"}}" + p.tail;
  return head + p.extra + "\"source\":\"https://live.kuaishou.com/u/a" + p.pad + "\"}" + p.tail;
}

using Loader = std::function<base::Status(const fs::path&)>;

// Loads through the kind's typed loader; success means a record came out.
base::Status load_typed(const Kind& kind, const fs::path& file, bool* none = nullptr) {
  auto check = [&](const auto& r) -> base::Status {
    if (!r) return base::fail(r.error());
    if (none) *none = !r->has_value();
    return {};
  };
  if (&kind == &kBigo) return check(load_bigo(file));
  if (&kind == &kTikTok) return check(load_tiktok(file));
  if (&kind == &kTaobao) return check(load_taobao(file));
  return check(load_kuaishou(file));
}

struct KindCase {
  const Kind* kind;
  const char* name;
  bool extra_key_read;
};
const KindCase kKinds[] = {
    {&kBigo, "bigo", false},
    {&kTikTok, "tiktok", true},
    {&kTaobao, "taobao", false},
    {&kKuaishou, "kuaishou", true},
};

class SealedRecords : public ::testing::Test {
 protected:
  void SetUp() override { os::set_sealing_key_folder(app_data.path()); }
  fs::path file_of(const Kind& kind) { return app_data.path() / kind.file_name; }
  void write_sealed(const Kind& kind, const fs::path& file, std::string_view json) {
    auto sealed = seal(kind, json, true);
    ASSERT_TRUE(sealed) << sealed.error().message;
    write_file(file, *sealed);
  }
  TempDir app_data{"plumacast-sealed"};
};

TEST_F(SealedRecords, DocumentRulesOfEveryKind) {
  struct Case {
    const char* what;
    void (*change)(Parts&);
    bool loads;  // for kinds that refuse unknown keys
    bool extra;  // the row is about an unknown key
  };
  const Case cases[] = {
      {"plain record", [](Parts&) {}, true, false},
      {"saved_at -1", [](Parts& p) { p.saved_at = "-1"; }, true, false},
      {"saved_at 1.5", [](Parts& p) { p.saved_at = "1.5"; }, false, false},
      {"saved_at 1e9", [](Parts& p) { p.saved_at = "1e9"; }, false, false},
      {"version 256", [](Parts& p) { p.version = "256"; }, false, false},
      {"version 255", [](Parts& p) { p.version = "255"; }, true, false},
      {"trailing line feeds", [](Parts& p) { p.tail = "\n\r\n \t"; }, true, false},
      {"trailing text", [](Parts& p) { p.tail = "\nx"; }, false, false},
      {"second document", [](Parts& p) { p.tail = "{}"; }, false, false},
      {"unknown key", [](Parts& p) { p.extra = "\"later\":[1,{\"a\":2}],"; }, false, true},
      {"repeated key", [](Parts& p) { p.extra = "\"saved_at\":1,"; }, false, false},
  };
  for (const auto& k : kKinds) {
    for (const auto& c : cases) {
      const auto file = file_of(*k.kind);
      Parts parts;
      c.change(parts);
      write_sealed(*k.kind, file, record_json(*k.kind, parts));
      const bool expect = c.extra ? k.extra_key_read : c.loads;
      bool none = true;
      auto r = load_typed(*k.kind, file, &none);
      EXPECT_EQ(r.has_value(), expect) << k.name << ": " << c.what;
      if (r) {
        EXPECT_FALSE(none) << k.name << ": " << c.what;
      }
      EXPECT_TRUE(fs::exists(file)) << "a refused record is never removed";
    }
  }
}

TEST_F(SealedRecords, FileRulesOfEveryKind) {
  for (const auto& k : kKinds) {
    const Kind& kind = *k.kind;
    const auto file = file_of(kind);
    SCOPED_TRACE(k.name);

    bool none = false;
    ASSERT_TRUE(load_typed(kind, file, &none));
    EXPECT_TRUE(none) << "a missing file is no record";

    // 0 bytes and one byte over the bound are refused before reading: the
    // size text, not the text of a record that does not unseal.
    write_file(file, "");
    EXPECT_EQ(load(kind, file).error().message, kind.size_text);
    write_file(file, std::string(kind.max_size + 1, 'x'));
    EXPECT_EQ(load(kind, file).error().message, kind.size_text);
    // Exactly the bound is read.
    const std::size_t json_size = kind.max_size - 29;
    std::string json = record_json(kind, {});
    Parts padded;
    padded.pad = std::string(json_size - json.size(), 'p');
    json = record_json(kind, padded);
    ASSERT_EQ(json.size(), json_size);
    write_sealed(kind, file, json);
    ASSERT_EQ(fs::file_size(file), kind.max_size);
    EXPECT_TRUE(load_typed(kind, file)) << "a file of exactly the bound";
    // Garbage of a valid size does not unseal.
    write_file(file, std::string(100, 'x'));
    EXPECT_EQ(load(kind, file).error().message, kind.unavailable_text);
    fs::remove(file);

    fs::create_directory(file);
    EXPECT_FALSE(load(kind, file)) << "a directory";
    fs::remove(file);

    // A link to a valid record: followed by three kinds, refused by Taobao.
    const auto target = app_data.path() / (std::string(k.name) + "-target");
    write_sealed(kind, target, record_json(kind, {}));
    fs::create_symlink(target, file);
    EXPECT_EQ(load_typed(kind, file).has_value(), kind.follow_links);
    EXPECT_EQ(&kind == &kTaobao, !kind.follow_links);
    fs::remove(file);
    fs::remove(target);
  }
}

TEST_F(SealedRecords, TaobaoWithoutApproval) {
  const auto file = file_of(kTaobao);
  for (std::string json : {"{\"version\":1}", "{\"version\":1,\"approval\":null}"}) {
    write_sealed(kTaobao, file, json);
    auto r = load_taobao(file);
    ASSERT_TRUE(r && *r) << json;
    EXPECT_FALSE((*r)->approval) << json;
  }
  ASSERT_TRUE(save_taobao(file, std::nullopt));
  auto r = load_taobao(file);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->approval);
}

TEST_F(SealedRecords, SavedRecordsReadBackSealedAndPrivate) {
  model::Payload p;
  p.consent = true;
  p.saved_at = 1700000000;
  p.proxy_digest = proxy_digest("");
  p.cookies.push_back({"sid_tt", "secret-value-123", ".tiktok.com", "/", 1.7e9 + 0.25, true});
  p.cookies.push_back({"sessionid", "另一个值", ".tiktok.com", "/", 0, true});
  const auto file = app_data.path() / "records" / "tiktok-login.dat";
  ASSERT_TRUE(save_tiktok(file, p));
  const auto bytes = read_file(file);
  EXPECT_EQ(bytes.find("sid_tt"), std::string::npos);
  EXPECT_EQ(bytes.find("secret-value"), std::string::npos);
  EXPECT_EQ(
      bytes.size(), 29 + [&] {
        std::string j;
        base::json::Writer w(j);
        model::write(w, p);
        return j.size();
      }());
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 1);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(temp_files(file.parent_path()).empty());
  auto back = load_tiktok(file);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message);
  EXPECT_EQ(**back, p);

  // Sealing twice never gives the same bytes (a fresh nonce each time).
  ASSERT_TRUE(save_tiktok(file, p));
  EXPECT_NE(read_file(file), bytes);

  model::BigoApproval b{1, true, -1, kDigest, "acc.1"};
  ASSERT_TRUE(save_bigo(file_of(kBigo), b));
  EXPECT_EQ(*load_bigo(file_of(kBigo)).value(), b);
  model::KuaishouApproval ks{1, true, 5, kDigest, "https://live.kuaishou.com/u/x"};
  ASSERT_TRUE(save_kuaishou(file_of(kKuaishou), ks));
  EXPECT_EQ(*load_kuaishou(file_of(kKuaishou)).value(), ks);
  model::Approval tb{1, true, 5, kDigest, "https://item.taobao.com/x"};
  ASSERT_TRUE(save_taobao(file_of(kTaobao), tb));
  EXPECT_EQ((*load_taobao(file_of(kTaobao)).value()).approval, tb);

  // The key file: 0600 in a 0700 folder.
  const auto key = os::sealing_key_file(app_data.path());
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
}

TEST_F(SealedRecords, SealingBoundsAndKeys) {
  for (const auto& k : kKinds) {
    const Kind& kind = *k.kind;
    SCOPED_TRACE(k.name);
    EXPECT_EQ(seal(kind, "", true).error().message, kind.size_text);
    EXPECT_EQ(seal(kind, "", false).error().message, kind.size_text);
    EXPECT_EQ(seal(kind, std::string(kind.max_size + 1, 'a'), true).error().message,
              kind.size_text);
    // The sealed form is 29 bytes longer, and must fit the bound too.
    EXPECT_EQ(seal(kind, std::string(kind.max_size - 28, 'a'), true).error().message,
              kind.output_size_text);
    auto fits = seal(kind, std::string(kind.max_size - 29, 'a'), true);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), kind.max_size);
    EXPECT_EQ(seal(kind, *fits, false).value(), std::string(kind.max_size - 29, 'a'));

    // A flipped bit anywhere, a cut tag or a sealed form of 29 bytes.
    std::string bad = *fits;
    bad[bad.size() / 2] ^= 1;
    EXPECT_EQ(seal(kind, bad, false).error().message, kind.unavailable_text);
    EXPECT_EQ(seal(kind, fits->substr(0, fits->size() - 1), false).error().message,
              kind.unavailable_text);
    auto one = seal(kind, "x", true);
    ASSERT_TRUE(one);
    EXPECT_EQ(seal(kind, one->substr(0, 28), false).error().message, kind.unavailable_text);

    // Sealed under another key, or as another kind: protection unavailable,
    // and the file stays.
    os::SealingKey other{};
    other.fill(7);
    const auto file = file_of(kind);
    write_file(file, seal_with(kind, other, record_json(kind, {}), true).value());
    EXPECT_EQ(load(kind, file).error().message, kind.unavailable_text);
    EXPECT_TRUE(fs::exists(file));
    const Kind& another = &kind == &kBigo ? kTikTok : kBigo;
    write_file(file, seal(another, record_json(kind, {}), true).value());
    EXPECT_EQ(load(kind, file).error().message, kind.unavailable_text);
  }
}

TEST_F(SealedRecords, UntrustedKeyFileIsNeverUsedNorReplaced) {
  ASSERT_TRUE(save_bigo(file_of(kBigo), {1, true, 1, kDigest, "a"}));
  const auto key = os::sealing_key_file(app_data.path());
  const auto key_bytes = read_file(key);

  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(load(kBigo, file_of(kBigo)).error().message, kBigo.unavailable_text);
  EXPECT_FALSE(save_bigo(file_of(kBigo), {1, true, 2, kDigest, "b"}));
  EXPECT_EQ(read_file(key), key_bytes);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(load_bigo(file_of(kBigo)).value()->saved_at, 1) << "the old record reads again";

  // A link in the key file's place is not followed.
  const auto moved = app_data.path() / "moved.key";
  fs::rename(key, moved);
  fs::create_symlink(moved, key);
  EXPECT_EQ(load(kBigo, file_of(kBigo)).error().message, kBigo.unavailable_text);
  fs::remove(key);
  fs::rename(moved, key);

  // A short key file.
  write_file(key, "short");
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(load(kBigo, file_of(kBigo)).error().message, kBigo.unavailable_text);
}

bool set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(SealedRecords, FailedSavesKeepTheOldFile) {
  for (const auto& k : kKinds) {
    const Kind& kind = *k.kind;
    SCOPED_TRACE(k.name);
    const auto file = file_of(kind);
    write_sealed(kind, file, record_json(kind, {}));
    const auto old = read_file(file);
    auto save_new = [&] {
      Parts p;
      p.saved_at = "2";
      return save(kind, file, record_json(kind, p));
    };

    // The rename itself fails: an immutable record file cannot be replaced.
    if (set_immutable(file, true)) {
      auto r = save_new();
      set_immutable(file, false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kind.save_text);
      EXPECT_EQ(read_file(file), old);
      EXPECT_TRUE(temp_files(app_data.path()).empty());
    }  // else: the flag needs root; the row below still fails a rename

    // The rename fails onto a folder that holds a file.
    const auto blocked = app_data.path() / (std::string(k.name) + "-blocked");
    fs::create_directories(blocked / "inside");
    auto r = save(kind, blocked, record_json(kind, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kind.save_text);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_TRUE(temp_files(app_data.path()).empty());
    fs::remove_all(blocked);
  }

  // A record path without a folder.
  EXPECT_EQ(save(kBigo, "bigo-login.dat", "{}").error().message, kBigo.folder_text);
}

// A folder the saving user may not write to: the save runs as nobody, with a
// key of its own, in a child that starts afresh (GLib's threads do not
// survive a plain fork). The child works on the parent's folder, named in
// the environment, so the parent compares the files.
TEST_F(SealedRecords, SaveInAFolderTheUserCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming nobody needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("PLUMACAST_NOBODY_FOLDER", app_data.path().c_str(), 0);
  const fs::path folder = std::getenv("PLUMACAST_NOBODY_FOLDER");
  const auto nobody_home = folder / "nobody";
  std::vector<std::string> old;
  if (folder == app_data.path()) {
    for (const auto& k : kKinds) {
      write_sealed(*k.kind, folder / k.kind->file_name, record_json(*k.kind, {}));
      old.push_back(read_file(folder / k.kind->file_name));
    }
    fs::create_directory(nobody_home);
    ASSERT_EQ(::chown(nobody_home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  } else {
    fs::remove_all(app_data.path());  // the child's own folder is not used
  }
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        os::set_sealing_key_folder(nobody_home);
        for (const auto& k : kKinds) {
          Parts p;
          p.saved_at = "2";
          auto r = save(*k.kind, folder / k.kind->file_name, record_json(*k.kind, p));
          if (r) std::_Exit(1);
          if (k.kind->one_save_text && r.error().message != k.kind->save_text) std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    EXPECT_EQ(read_file(folder / kKinds[i].kind->file_name), old[i]) << kKinds[i].name;
  EXPECT_TRUE(temp_files(folder).empty());
  ::unsetenv("PLUMACAST_NOBODY_FOLDER");
}

TEST(ProxyDigest, TrimsWhiteSpaceKeepsCase) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(proxy_digest(""), empty);
  EXPECT_EQ(proxy_digest(" \t\r\n\u3000"), empty);
  const auto plain = proxy_digest("http://127.0.0.1:8080");
  EXPECT_EQ(plain.size(), 64u);
  EXPECT_EQ(proxy_digest("  http://127.0.0.1:8080\n"), plain);
  EXPECT_EQ(proxy_digest("\u3000http://127.0.0.1:8080 "), plain);
  EXPECT_NE(proxy_digest("HTTP://127.0.0.1:8080"), plain);
  EXPECT_NE(proxy_digest("http://127.0.0.1:8081"), plain);
}

}  // namespace
}  // namespace plumacast::logins
