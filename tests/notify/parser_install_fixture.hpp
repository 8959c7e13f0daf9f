/*
 * SetUp builds on NotifyTest: it writes an old helper into a bin folder, makes that folder the
 * base for helper lookups and stores the manifest address. A test then calls serve() or a route
 * for the file, offer() for the manifest that names it, and notify::update_parser on the core.
 * Afterwards expect_untouched() compares file, folder and database with the state before, or the
 * test reads them itself with read_file() and files_beside(). The digest in offer() is passed
 * through as given, so a test can announce a wrong one.
 */
#pragma once
// A folder standing in for the program's own with an installed linkscout,
// the update host's manifest and files on the loopback TLS server, and what
// a refused update must leave behind.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "notify_fixture.hpp"
#include "plumacast/os/sidecar.hpp"

namespace plumacast::notify_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with expected non-empty
// bytes also catches a missing file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, std::string_view bytes, fs::perms mode) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are written
  // out before the mode is set.
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(p, mode);
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Each byte gives two lower-case digits, high half first: 0xa3 becomes "a3".
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// A body of `size` bytes: `start`, then zeros; with or without a declared
// length, generated while sent so 200 MB never sit in memory here.
using TlsHandler = test_support::TlsPlatforms::Handler;

inline TlsHandler large_body(std::string start, std::uint64_t size, bool announce) {
  return [start = std::move(start), size, announce](const httplib::Request&,
                                                    httplib::Response& res) {
    // The provider runs after the handler has returned, so it holds its own copies of start and
    // size and no references.
    const auto fill = [start, size](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
      // At most 64 KiB at a time, and never past the end: a size of 200000 goes out as three
      // chunks of 65536 and a last one of 3392.
      std::string chunk(std::min<std::uint64_t>({want, 1 << 16, size - offset}), '\0');
      // Only the part of the chunk that overlaps start is filled in; from start.size() onwards the
      // zeros stay.
      for (std::size_t i = 0; i < chunk.size() && offset + i < start.size(); ++i)
        chunk[i] = start[offset + i];
      return sink.write(chunk.data(), chunk.size());
    };
    if (announce) {
      res.set_content_provider(size, "application/octet-stream", fill);
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [fill, size](std::size_t offset, httplib::DataSink& sink) {
                                         // Without a declared length the end has to be signalled,
                                         // so done() is called once the offset has reached size.
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         return fill(offset, size - offset, sink);
                                       });
    }
  };
}

class ParserInstallTest : public NotifyTest {
 protected:
  void SetUp() override {
    // The base comes first because the lines below need its temporary folder and, for settings(),
    // its core.
    NotifyTest::SetUp();
    app_dir_ = dir_.path() / "app";
    fs::create_directories(app_dir_ / "bin");
    installed_ = app_dir_ / "bin" / "linkscout";
    write_file(installed_, kOldHelper,
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec);
    os::set_lookup_base(app_dir_);
    settings([](model::Settings& s) {
      s.parser_manifest_url = "https://updates.plumacast.test/manifest.json";
    });
  }
  void TearDown() override {
    // Undone before the base, so that lookups no longer point into this test's folder when the
    // fixture goes away.
    os::set_lookup_base(std::nullopt);
    NotifyTest::TearDown();
  }

  void offer(std::string version, std::string sha, std::string path = "/linkscout") {
    server_.answer("updates.plumacast.test/manifest.json",
                   R"({"version":")" + version + R"(","url":"https://updates.plumacast.test)" +
                       path + R"(","sha256":")" + sha + "\"}");
  }
  void serve(std::string bytes, std::string path = "/linkscout") {
    server_.answer("updates.plumacast.test" + path, std::move(bytes), 200,
                   "application/octet-stream");
  }
  // Counts over the whole log since the server started, by path alone and whatever the host. Tests
  // compare it with an earlier count or with zero.
  std::size_t requests_for(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server_.log()) n += r.path == path;
    return n;
  }
  std::vector<fs::path> files_beside() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(app_dir_ / "bin")) out.push_back(e.path());
    // Directory order is unspecified. Sorted, "linkscout" comes before "linkscout.previous-...",
    // so a test can take the backup by its position.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Nothing of a refused update stays: the same helper, no update file, no
  // backup, no recorded version, no update row.
  void expect_untouched(const std::string& why) {
    EXPECT_EQ(read_file(installed_), kOldHelper) << why;
    EXPECT_EQ(files_beside(), std::vector<fs::path>{installed_}) << why;
    EXPECT_EQ(store_test::sqlite3_output(
                  db_, "SELECT count(*) FROM app_state WHERE key='parser_version';"),
              "0\n")
        << why;
    EXPECT_EQ(store_test::sqlite3_output(
                  db_, "SELECT count(*) FROM event_logs WHERE event='parser_updated';"),
              "0\n")
        << why;
  }

  static constexpr std::string_view kOldHelper = "#!/bin/sh\necho old linkscout\n";
  fs::path app_dir_;
  fs::path installed_;
};

}  // namespace plumacast::notify_test
