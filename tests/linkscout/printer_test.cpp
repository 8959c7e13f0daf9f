// The printed document against Python's json module, byte for byte: the
// app's reader and the people comparing outputs both expect that layout.

#include "linkscout/printer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "plumacast/os/child_process.hpp"

namespace linkscout {
namespace {

// Python reads each input as UTF-8 with U+FFFD for bad bytes, as linkscout
// decodes replies, and prints it indented and on one line. One interpreter
// for all inputs: its start-up is the slow part.
std::vector<std::string> oracle(const std::vector<std::string>& inputs) {
  const std::string script =
      "import json,sys\n"
      "out=[]\n"
      "for t in sys.stdin.buffer.read().split(b'\\0'):\n"
      "  d=json.loads(t.decode('utf-8','replace'))\n"
      "  out.append(json.dumps(d, indent=4, ensure_ascii=False)+'\\n')\n"
      "  out.append(json.dumps(d, ensure_ascii=False)+'\\n')\n"
      "sys.stdout.buffer.write('\\0'.join(out).encode('utf-8'))\n";
  std::string input;
  for (const auto& i : inputs) input += (input.empty() ? "" : std::string(1, '\0')) + i;
  plumacast::os::CaptureOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  auto out =
      plumacast::os::run_capture(plumacast::os::Command("python3").arg("-c").arg(script), options);
  std::vector<std::string> texts;
  if (!out || !out->status.success()) return texts;
  std::size_t pos = 0;
  while (pos <= out->out.size()) {
    std::size_t nul = out->out.find('\0', pos);
    if (nul == std::string::npos) nul = out->out.size();
    texts.push_back(out->out.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return texts;
}

std::string printed(const plumacast::base::json::Value& doc, bool indent) {
  std::ostringstream out;
  print(out, indent ? pretty_text(doc) : line_text(doc));
  return out.str();
}

TEST(Printer, DocumentsEqualPythonByteForByte) {
  const std::vector<std::string> inputs = {
      // The last address of a list alone on its line.
      R"({"platform": "huya", "backup_urls": ["https://a/1.flv", "https://b/2.flv"], "is_live": true})",
      R"({"backup_urls": [], "room": {}, "nested": {"a": [1, {"b": [], "c": {"d": null}}], "e": [[]]}})",
      R"({"anchor_name": "主播小明😀", "title": "今晚直播 🎮 ＡＢＣ", "quote": "say \"hi\" \\ /"})",
      R"({"control": "a\u0001b\u001f\u007f c\n\t\r\b\f end"})",
      R"({"account_id": 1234567890123456789, "min": -9223372036854775808, "max": 18446744073709551615})",
      R"({"f": [1.5, 1e20, 0.0001, 1e-05, 1e15, 1e16, -0.0, 3.0, 123456.789, 1.7976931348623157e308, 5e-324, 0.1, 2.5e-7]})",
      R"({"is_live": false, "message": "未开播或未解析到直播流", "list": [true, false, null, "", 0]})",
      R"([{"top": "a list at the top"}, "last"])",
  };
  const std::string bad_name = std::string("主播") + '\xff' + "名" + '\xc3';
  std::vector<plumacast::base::json::Value> docs;
  for (const auto& input : inputs) {
    auto doc = plumacast::base::json::parse(input);
    ASSERT_TRUE(doc) << input;
    docs.push_back(std::move(*doc));
  }
  // A name with bad UTF-8 bytes (one the JSON reader would refuse).
  plumacast::base::json::Value bad = plumacast::base::json::Value::object();
  bad["anchor_name"] = bad_name;
  bad["bad\xfekey"] = 1;
  docs.push_back(bad);
  auto all = inputs;
  all.push_back("{\"anchor_name\": \"" + bad_name + "\", \"bad\xfekey\": 1}");

  const auto expected = oracle(all);
  ASSERT_EQ(expected.size(), 2 * all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(printed(docs[i], true), expected[2 * i]) << all[i];
    EXPECT_EQ(printed(docs[i], false), expected[2 * i + 1]) << all[i];
  }
}

TEST(Printer, StatusLineIsCompactWithSpaces) {
  plumacast::base::json::Value doc = plumacast::base::json::Value::object();
  doc["is_live"] = false;
  doc["message"] = "网络请求超时";
  EXPECT_EQ(printed(doc, false), "{\"is_live\": false, \"message\": \"网络请求超时\"}\n");
}

}  // namespace
}  // namespace linkscout
