// Worker replies turned into transcript lines, and the Chinese conversion
// they pass through.

#include "plumacast/review/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plumacast/review/convert.hpp"

namespace plumacast::review {
namespace {

using Seg = store::ReviewSegment;

// Feeds worker replies to parse_reply and compares the lines, the error text and the sequence
// counter, then checks the Chinese conversion by itself. A table row holds the reply, the chunk's
// start and length in milliseconds, and either an error or the expected lines. Times in a reply
// count from the start of the chunk, while times in a line have the chunk's offset added. The
// counter is passed by the caller, grows by one for each line made and stays put when a reply is
// refused. Replies that would be too long for the table are built in loops.
struct Case {
  const char* name;
  const char* reply;
  std::uint64_t offset;
  std::uint64_t chunk_ms;
  std::string error;  // empty: success
  std::vector<Seg> segments;
};

// Several rows stand on both sides of one rule. Sentences that touch at 500 pass, while a second
// one beginning at 499 is refused. In a chunk of 30000 an end of 30050 is cut to 30000, which with
// the offset of 60000 gives 90000, but an end of 30101 is refused.
TEST(ParseReply, Table) {
  const std::string long_word(2001, 'a');
  // Words are joined into a line up to a closing mark: 今天, 天气， and 很好。 become one line from 0 to
  // 1200, and 明天 starts the next. Span cuts a line too: a and b reach 12000, and c would take it
  // to 13000, so c stands alone. The full text is compared without regard to punctuation, so 你好，世界
  // agrees with 你好 and 世界, but losing 界 refuses the whole reply.
  const std::vector<Case> cases = {
      {"silence", R"({"output":{"text":""},"silence_skipped":true})", 0, 30000, "", {}},
      {"empty output", R"({"output":{}})", 0, 30000, "识别结果格式异常", {}},
      {"no output", R"({"backend":"cpu"})", 0, 30000, "识别结果缺少 output", {}},
      {"failure code",
       R"({"code":"E1","output":{"sentences":[{"text":"好","begin_time":0,"end_time":5}]}})",
       0,
       30000,
       "本地语音识别未成功，请重试或检查安装完整性",
       {}},
      {"empty code ignored",
       R"({"code":"","output":{"sentences":[{"text":"好","begin_time":0,"end_time":5}]}})",
       0,
       30000,
       "",
       {{0, 0, 5, "好"}}},
      {"text without times",
       R"({"output":{"text":"你好"}})",
       0,
       30000,
       "识别服务未返回可核实的时间戳，不生成猜测字幕",
       {}},
      {"end clipped to chunk",
       R"({"output":{"sentences":[{"text":"你好","begin_time":0,"end_time":30050}]}})",
       60000,
       30000,
       "",
       {{0, 60000, 90000, "你好"}}},
      {"end past limit",
       R"({"output":{"sentences":[{"text":"你好","begin_time":0,"end_time":30101}]}})",
       60000,
       30000,
       "识别时间戳异常，不生成错位字幕",
       {}},
      {"overlap",
       R"({"output":{"sentences":[{"text":"一","begin_time":0,"end_time":500},{"text":"二","begin_time":499,"end_time":900}]}})",
       0,
       30000,
       "识别时间戳异常，不生成错位字幕",
       {}},
      {"touching",
       R"({"output":{"sentences":[{"text":"一","begin_time":0,"end_time":500},{"text":"二","begin_time":500,"end_time":900}]}})",
       0,
       30000,
       "",
       {{0, 0, 500, "一"}, {1, 500, 900, "二"}}},
      {"begin at chunk end",
       R"({"output":{"sentences":[{"text":"一","begin_time":30000,"end_time":30050}]}})",
       0,
       30000,
       "识别时间戳异常，不生成错位字幕",
       {}},
      {"empty span",
       R"({"output":{"sentences":[{"text":"一","begin_time":5,"end_time":5}]}})",
       0,
       30000,
       "识别时间戳异常，不生成错位字幕",
       {}},
      {"fraction is missing",
       R"({"output":{"sentences":[{"text":"一","begin_time":1.5,"end_time":5}]}})",
       0,
       30000,
       "识别结果缺少开始时间",
       {}},
      {"negative end",
       R"({"output":{"sentences":[{"text":"一","begin_time":1,"end_time":-5}]}})",
       0,
       30000,
       "识别结果缺少结束时间",
       {}},
      {"unfinished sentence",
       R"({"output":{"sentences":[{"text":"一","begin_time":1,"end_time":5,"sentence_end":false}]}})",
       0,
       30000,
       "识别结果尚未结束",
       {}},
      {"unfixed word",
       R"({"output":{"sentence":{"text":"x","words":[{"text":"一","begin_time":1,"end_time":5,"fixed":false}]}}})",
       0,
       30000,
       "词级时间戳尚未固定",
       {}},
      {"empty text makes nothing",
       R"({"output":{"sentences":[{"text":"","begin_time":1,"end_time":5},{"text":"好","begin_time":6,"end_time":9}]}})",
       0,
       30000,
       "",
       {{0, 6, 9, "好"}}},
      {"words regrouped",
       R"({"output":{"sentence":{"words":[{"text":"今天","begin_time":0,"end_time":400},{"text":"天气","begin_time":400,"end_time":800,"punctuation":"，"},{"text":"很好","begin_time":800,"end_time":1200,"punctuation":"。"},{"text":"明天","begin_time":1300,"end_time":1600}]}}})",
       0,
       30000,
       "",
       {{0, 0, 1200, "今天天气，很好。"}, {1, 1300, 1600, "明天"}}},
      {"long span cut",
       R"({"output":{"sentence":{"words":[{"text":"a","begin_time":0,"end_time":6000},{"text":"b","begin_time":6000,"end_time":12000},{"text":"c","begin_time":12000,"end_time":13000}]}}})",
       0,
       30000,
       "",
       {{0, 0, 12000, "ab"}, {1, 12000, 13000, "c"}}},
      {"full text agrees",
       R"({"output":{"text":"你好，世界","sentences":[{"text":"你好","begin_time":0,"end_time":5},{"text":"世界","begin_time":5,"end_time":9}]}})",
       0,
       30000,
       "",
       {{0, 0, 5, "你好"}, {1, 5, 9, "世界"}}},
      {"full text disagrees",
       R"({"output":{"text":"你好，世界","sentences":[{"text":"你好","begin_time":0,"end_time":5},{"text":"世","begin_time":5,"end_time":9}]}})",
       0,
       30000,
       "识别全文与时间戳内容不一致，未生成不完整字幕",
       {}},
      {"simplified on the way in",
       R"({"output":{"sentences":[{"text":"  歡迎 ","begin_time":0,"end_time":5}]}})",
       0,
       30000,
       "",
       {{0, 0, 5, "欢迎"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With last_wins a repeated key takes its last value and does not make the parse fail.
    auto reply = base::json::parse(c.reply, base::json::Repeats::last_wins);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    std::uint32_t seq = 0;
    auto got = parse_reply(*reply, c.offset, c.chunk_ms, seq);
    // A row has no separate success flag: an empty error string stands for one, and only then are
    // the segments compared.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.segments);
      // Sentences with empty text take no number, so the counter matches the lines made and not
      // the sentences received.
      EXPECT_EQ(seq, c.segments.size());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(seq, 0u);
    }
  }
}

TEST(ParseReply, LimitsOfLengthAndCount) {
  // Starting at 5 and not 0 shows two things: refused replies leave the counter alone, and a later
  // good reply counts on from it.
  std::uint32_t seq = 5;
  base::json::Value reply = {{"output", {{"sentences", base::json::Value::array()}}}};
  reply["output"]["sentences"].push_back(
      {{"text", std::string(2001, 'a')}, {"begin_time", 0}, {"end_time", 5}});
  EXPECT_EQ(parse_reply(reply, 0, 30000, seq).error().message, "单段识别内容超过限制");

  base::json::Value many = {{"output", {{"sentences", base::json::Value::array()}}}};
  // Each sentence lasts 1 ms with 1 ms before the next, and the last ends at 2003, well inside the
  // chunk. The times are in order, so only the number of sentences can cause the refusal.
  for (int i = 0; i < 1002; ++i) {
    many["output"]["sentences"].push_back(
        {{"text", "a"}, {"begin_time", i * 2}, {"end_time", i * 2 + 1}});
  }
  EXPECT_EQ(parse_reply(many, 0, 30000, seq).error().message, "单段识别内容超过限制");
  EXPECT_EQ(seq, 5u);

  // A run of 70 one-letter words without closing punctuation starts a new
  // line after the word that takes the line past 69 characters.
  base::json::Value run = {{"output", {{"sentence", {{"words", base::json::Value::array()}}}}}};
  // The words touch, 10 ms each, so no gap in time can explain the break. The first 70 fill one
  // line from 0 to 700, and the other 5 make the second.
  for (int i = 0; i < 75; ++i) {
    run["output"]["sentence"]["words"].push_back(
        {{"text", "字"}, {"begin_time", i * 10}, {"end_time", i * 10 + 10}});
  }
  // The offset of 30000 moves the break to 30700, where the first line ends and the second begins.
  // The two lines take numbers 5 and 6, which leaves the counter at 7.
  auto lines = parse_reply(run, 30000, 30000, seq);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].sequence, 5u);
  EXPECT_EQ((*lines)[0].end_ms, 30000u + 700);
  EXPECT_EQ((*lines)[1].start_ms, 30000u + 700);
  EXPECT_EQ(seq, 7u);
}

TEST(Conversion, BothWaysAndAsciiUntouched) {
  EXPECT_EQ(to_simplified("歡迎後臺乾淨錄製").value(), "欢迎后台干净录制");
  EXPECT_EQ(to_traditional("录制").value(), "錄製");
  EXPECT_EQ(to_simplified("Plain ASCII, 123!").value(), "Plain ASCII, 123!");
  // Only the characters change: corner brackets and the full-width exclamation mark stay as they
  // are.
  EXPECT_EQ(to_simplified("「錄製」！").value(), "「录制」！");
}

}  // namespace
}  // namespace plumacast::review
