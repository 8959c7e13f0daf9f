// The harness's open dialog answers what --open-answer says, as the
// desktop's file chooser would: the backup import shows that the answer
// reaches a command, and a build without a GPU set never opens the dialog
// for the GPU installation.

#include <gtest/gtest.h>

#include <fstream>

#include "../store/store_fixture.hpp"
#include "backend_pipe.hpp"
#include "plumacast/review/gpu/manifest.hpp"

namespace plumacast::harness_test {
namespace {

namespace fs = std::filesystem;

class OpenDialog : public ::testing::Test {
 protected:
  // One command through a harness started with `options`.
  std::string call(const std::string& cmd, std::vector<std::string> options) {
    options.insert(options.begin(),
                   {PLUMACAST_HARNESS, "commands", "--data", (dir_.path() / "data").string()});
    Backend backend(options);
    auto reply = backend.call(R"({"cmd":")" + cmd + R"(","args":{}})");
    return reply.value_or("no reply");
  }
  store_test::TempDir dir_;
};

TEST_F(OpenDialog, TheAnswerGivenReachesTheCommand) {
  const fs::path not_a_backup = dir_.path() / "notes.json";
  std::ofstream(not_a_backup) << "not a backup";
  EXPECT_EQ(call("import_backup", {"--open-answer", "cancel"}), R"({"ok":null})");
  EXPECT_EQ(call("import_backup", {"--open-answer", not_a_backup.string()}),
            R"({"err":"备份文件格式不正确"})");
  EXPECT_EQ(call("import_backup", {}), R"({"err":"当前运行环境没有界面窗口。"})");
}

TEST_F(OpenDialog, ABuildWithoutAGpuSetAnswersBeforeAnyDialog) {
  if (review::gpu::builtin().offered()) GTEST_SKIP() << "this build offers a GPU set";
  const std::string sentence = R"({"err":"此版本未提供显卡组件，逐字稿使用处理器识别"})";
  // Whatever the dialog would answer, it is not asked.
  EXPECT_EQ(call("install_review_gpu", {"--open-answer", "/nonexistent.zip"}), sentence);
  EXPECT_EQ(call("download_review_gpu", {}), sentence);
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "review-accelerators"));
}

}  // namespace
}  // namespace plumacast::harness_test
