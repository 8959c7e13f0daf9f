/*
 * Pins down how JSON text is parsed, read into typed records, mended and written. Reading goes
 * through a Shape that binds member names to struct fields, either straight from text or from an
 * already parsed value. Writing goes through a Writer that appends to a string owned by the caller
 * and keeps the first text error for status(). Many expectations are exact messages or bytes, so a
 * change of wording or spacing breaks them. nlohmann's serialiser serves as the reference for
 * escaping.
 */
#include "plumacast/base/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace plumacast::base {
namespace {

// Covers the three field kinds: name and count are required, note is optional, tags has a default.
struct Pair {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

const base::json::Shape<Pair>& pair_shape() {
  // Built once on the first call, so the returned reference stays valid for later ones. The
  // default for tags is {"x"} and not an empty list, which lets a test tell an applied default
  // from an untouched vector.
  static const base::json::Shape<Pair> shape{
      "Pair",
      {base::json::required("name", &Pair::name), base::json::required("count", &Pair::count),
       base::json::optional("note", &Pair::note),
       base::json::defaulted("tags", &Pair::tags, [] { return std::vector<std::string>{"x"}; })}};
  return shape;
}

// Folds success into the text "ok", so one table can hold accepted and refused inputs.
std::string read_error(std::string_view text) {
  auto r = base::json::read_record_text(text, pair_shape());
  return r ? std::string("ok") : r.error().message;
}

// A repeated known field is refused, while unknown members are skipped even when repeated. 3.0 is
// refused for u32 although it is whole, and 4294967296 is one past the largest u32. An array fills
// the fields by position: ["a",1] is enough because note and tags may be absent, ["a"] lacks
// count, and a fifth element is left over.
TEST(JsonRead, RecordErrorsFollowTheTemplates) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"a","count":1})", "ok"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","count":1,"other":1,"other":[{}]})", "ok"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"name":"a","count":1,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct Pair"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 4 elements"},
      {R"(["a",1])", "ok"},
      {R"(["a",1,null,[],5])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonRead, AbsentAndNullFollowTheFieldKind) {
  auto r = base::json::read_record_text(R"({"count":2,"name":"n","note":null})", pair_shape());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 2u);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
}

TEST(JsonRead, ParsedArrayTooLongNamesTheLength) {
  auto v = base::json::parse(R"(["a",1,null,[],5])");
  ASSERT_TRUE(v);
  // The same five-element array read from text gives "trailing characters"; a parsed array has a
  // known length, so the message can name 5.
  auto r = read_record(*v, pair_shape(), base::json::Source::value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 5, expected fewer elements in array");
}

TEST(JsonParse, RefusesMalformedAndTooDeepInput) {
  EXPECT_FALSE(base::json::parse(""));
  EXPECT_FALSE(base::json::parse("{} x"));
  EXPECT_FALSE(base::json::parse("{\"a\" 1}"));
  EXPECT_TRUE(base::json::parse(" {} \n"));
  // 128 nested arrays are the deepest accepted; the next line's 129 is the first depth refused.
  EXPECT_TRUE(base::json::parse(std::string(128, '[') + std::string(128, ']')));
  auto deep = base::json::parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// A document is the whole text: what follows an embedded NUL is text after
// the value like any other, never an end of input.
TEST(JsonParse, TextAfterAnEmbeddedNulIsTrailingText) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal turned into a string would stop
  // there and hide the case.
  for (const std::string& text :
       {"123\0"s, "{}\0garbage"s, "[1] \0"s, "\"a\"\0\"b\""s, "{\"k\":1}\n\0\n"s, "\0"s}) {
    auto r = base::json::parse(text);
    EXPECT_FALSE(r) << testing::PrintToString(text);
    if (!r) {
      EXPECT_NE(r.error().message.find("end of input"), std::string::npos) << r.error().message;
    }
  }
  // Inside a string a raw NUL was never allowed; an escaped one is a value.
  EXPECT_FALSE(base::json::parse("\"a\0b\""s));
  auto escaped = base::json::parse(R"("a\u0000b")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->get<std::string>(), "a\0b"s);
  // Ordinary trailing text must produce the same "end of input" wording as the NUL cases above.
  auto trailing = base::json::parse("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message.find("end of input"), std::string::npos)
      << trailing.error().message;
}

TEST(JsonParse, RepeatedKeysAreKeptOrLastWins) {
  auto kept = base::json::parse(R"({"a":1,"a":2})", base::json::Repeats::keep);
  ASSERT_TRUE(kept);
  // Counts the stored entries directly: both "a" members are there, not just one visible through
  // lookup.
  EXPECT_EQ(kept->get_ref<const json::Value::object_t&>().size(), 2u);
  auto last = base::json::parse(R"({"a":1,"a":2})", base::json::Repeats::last_wins);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)["a"], 2);
}

TEST(JsonParse, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  struct Case {
    std::string text;
    std::optional<std::string> mended;  // nullopt: nothing to mend
  };
  const Case cases[] = {
      {R"("x\ud83d")", R"("x\ufffd")"},                        // a high half at the end
      {R"("\ud83d尾")", R"("\ufffd尾")"},                      // before other text
      {R"("\ude00x")", R"("\ufffdx")"},                        // a low half alone
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},  // a pair after a lone half
      {R"("\uD83D\uDE00")", std::nullopt},                     // a whole pair, either case
      {R"("\\ud83d")", std::nullopt},  // an escaped backslash, then plain letters
      {R"("\\\ud83d")", R"("\\\ufffd")"},
      {R"({"a":"\ud83d","b":"\n\u0041"})", R"({"a":"\ufffd","b":"\n\u0041"})"},
      {R"("\ud83")", std::nullopt},  // broken: left for the parser to refuse
  };
  for (const auto& c : cases) {
    auto mended = json::replace_lone_surrogates(c.text);
    EXPECT_EQ(mended, c.mended) << c.text;
    if (mended) {
      auto v = json::parse(*mended);
      ASSERT_TRUE(v) << *mended;
      // These three bytes are U+FFFD in UTF-8; dump writes the character itself and not an escape.
      EXPECT_NE(v->dump().find("\xEF\xBF\xBD"), std::string::npos) << *mended;
    }
  }
  // The parser refuses a lone half by itself, so mending has to come first.
  EXPECT_FALSE(json::parse(R"("x\ud83d")"));
}

// Only the quote, the backslash and control characters are escaped here; the slash and the Chinese
// text pass through. An empty optional is written as null and not left out.
TEST(JsonWrite, CompactFormEscapesOnlyWhatItMust) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.member("text", std::string("泰萨\"\\\n\x01/"));
  w.member("list", std::vector<std::string>{});
  w.member("none", std::optional<std::uint64_t>{});
  w.member("n", std::int64_t{-3});
  w.end_object();
  EXPECT_EQ(out, R"({"text":"泰萨\"\\\n\u0001/","list":[],"none":null,"n":-3})");
}

// Whole values keep ".0" so that they still read as floats, and negative zero keeps its sign. The
// exponent form needs no fraction: 1e20 stays "1e20".
TEST(JsonWrite, FloatsAreShortestWithAFraction) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{5.0, "5.0"},   {0.25, "0.25"}, {168.0, "168.0"}, {0.1, "0.1"},
               {1e20, "1e20"}, {1e-7, "1e-7"}, {-0.0, "-0.0"}};
  for (const auto& c : cases) EXPECT_EQ(base::json::format_f64(c.v), c.text);
  // JSON has no notation for NaN or infinity, so both become null.
  EXPECT_EQ(base::json::format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(base::json::format_f64(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWrite, PrettyFormIndentsTwoSpaces) {
  std::string out;
  // The second argument turns on the indented form; empty lists and objects still close on the
  // same line.
  base::json::Writer w(out, true);
  w.begin_object();
  w.member("a", std::uint64_t{1});
  w.member("b", std::vector<std::string>{"x", "y"});
  w.member("c", std::vector<std::string>{});
  // A nested object is written as a key followed by its own begin and end, in that order.
  w.key("d");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(
      out, "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    \"y\"\n  ],\n  \"c\": [],\n  \"d\": {}\n}");
}

// Every byte that needs an escape, alone, at either end and inside runs of
// plain text of every length around the writer's copy boundaries: the text
// must be what nlohmann's own writer makes of the same string.
TEST(JsonWrite, EscapedTextMatchesAReferenceWriter) {
  std::vector<std::string> texts = {"", "泰萨直播录屏", std::string(300, 'a') + "泰\"萨"};
  // Stops below 0x80 because a single higher byte is not valid UTF-8, and nlohmann's dump throws
  // on that by default. Each byte gives 1 + 5 * 3 = 16 texts, so 128 bytes and the three fixed
  // texts make 2051.
  for (int c = 0; c < 0x80; ++c) {
    const std::string byte(1, static_cast<char>(c));
    texts.push_back(byte);
    for (std::size_t run : {1u, 7u, 8u, 9u, 64u}) {
      const std::string plain(run, 'x');
      texts.push_back(plain + byte);
      texts.push_back(byte + plain);
      texts.push_back(plain + byte + "录" + byte + byte + plain);
    }
  }
  for (const auto& text : texts) {
    // Starting with text already in place shows that append_escaped adds to the string and does
    // not replace it.
    std::string out = "prefix";
    base::json::append_escaped(out, text);
    EXPECT_EQ(out, "prefix" + nlohmann::json(text).dump()) << nlohmann::json(text).dump();
  }
}

// Keys written in code and keys from data come out the same; only text
// from data can carry bad UTF-8, and the first such text names the key it
// was written under.
TEST(JsonWrite, KeysAndBadTextFromData) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("plain");
  w.u64(18446744073709551615u);
  w.text_key("录\"像");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  w.i64(-9223372036854775807 - 1);
  // Bad bytes still go into the output unchanged and only status() tells of them, so a caller has
  // to check it before using the text. Both this member and the next are bad; the message names
  // record_dir, the first.
  w.member("record_dir", std::string("\xff"));
  w.member("later", std::string("\xc0\x80"));
  w.end_object();
  EXPECT_EQ(out,
            "{\"plain\":18446744073709551615,\"录\\\"像\":-9223372036854775808,"
            "\"record_dir\":\"\xff\",\"later\":\"\xc0\x80\"}");
  ASSERT_FALSE(w.status());
  EXPECT_EQ(w.status().error().message, "record_dir 的文字不是有效的 UTF-8，无法保存");

  std::string bad_key_out;
  base::json::Writer bad_key(bad_key_out);
  bad_key.begin_object();
  // Key and value are both cut short. The key comes first, so its error is the one kept, and its
  // message cannot quote a readable name.
  bad_key.text_key("\xe5\xbd");
  bad_key.string("\xe5\xbd");
  bad_key.end_object();
  ASSERT_FALSE(bad_key.status());
  EXPECT_EQ(bad_key.status().error().message, "字段名不是有效的 UTF-8 文字，无法保存");
}

}  // namespace
}  // namespace plumacast::base
