// Every platform module's header names the public project whose protocol
// facts it uses, with the commit they were read at, or says that no public
// project covers the platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace linkscout {
namespace {

TEST(ModuleSources, EveryModuleNamesItsProjectAndVersion) {
  const std::filesystem::path streams =
      std::filesystem::path(LINKSCOUT_FIXTURES) / "../../../src/linkscout/streams";
  const std::regex commit("[0-9a-f]{40}");
  int modules = 0;
  for (const auto& entry : std::filesystem::directory_iterator(streams)) {
    if (entry.path().extension() != ".hpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    // A platform module is the one that makes its platform's resolver.
    if (header.find("std::unique_ptr<Resolver> make_") == std::string::npos) continue;
    ++modules;
    SCOPED_TRACE(entry.path().filename().string());
    const bool names_project = header.find("streamlink") != std::string::npos ||
                               header.find("yt-dlp") != std::string::npos;
    // Such a module may still name the projects it looked at.
    const bool no_project =
        std::regex_search(header, std::regex("No public (stream-)?extraction project covers"));
    EXPECT_TRUE(names_project || no_project);
    if (names_project && !no_project) {
      EXPECT_TRUE(std::regex_search(header, commit));
    }
  }
  EXPECT_EQ(modules, 14);
}

}  // namespace
}  // namespace linkscout
