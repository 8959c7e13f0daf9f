/*
 * Runs jsonp_payload over script bodies and compares the JSON text it cuts out, or its refusal,
 * with a table of accepted and rejected wrappers.
 */
#include "plumacast/resolve/jsonp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plumacast::resolve {
namespace {

TEST(Jsonp, CallbackFormsGiveTheirJsonAndOtherScriptsNone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(mtopjsonp1({"a":1}))", R"({"a":1})"},
      {R"(/**/cb.x_1({"a":[1]});)", R"({"a":[1]})"},
      {R"(({"a":1}))", R"({"a":1})"},
      {R"(window.gen_callback && gen_callback({"tid":"x"});)", R"({"tid":"x"})"},
      {R"(window.cb&&cb({}))", "{}"},
      {R"({"a":1})", std::nullopt},
      {R"(cb {"a":1}))", std::nullopt},
      {R"(var x = cb({}))", std::nullopt},
      {R"(alert(1) && cb({}))", std::nullopt},
      {R"(window.cb && && cb({}))", std::nullopt},
      {R"(cb({"a":1)", std::nullopt}};
  // The payload is copied into a std::string so that a refusal and a result compare as one type;
  // window.cb&&cb({}) has to give exactly {}.
  for (const auto& [body, payload] : cases) {
    const auto got = jsonp_payload(body);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, payload) << body;
  }
}

}  // namespace
}  // namespace plumacast::resolve
