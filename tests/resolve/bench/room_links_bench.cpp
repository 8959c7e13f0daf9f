// find_room_links on 1 MB of pasted text of the shapes that once made the
// search quadratic: one long line without white space, host characters
// without a usable dot, Chinese text with glued links, many short links.
// Each case must stay well under a second.

#include <benchmark/benchmark.h>

#include <string>

#include "plumacast/resolve/room_links.hpp"

namespace {

constexpr std::size_t kSize = 1 << 20;

std::string repeat_to_size(std::string_view piece) {
  std::string text;
  text.reserve(kSize + piece.size());
  while (text.size() < kSize) text += piece;
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  std::size_t links = 0;
  for (auto _ : state) {
    auto found = plumacast::resolve::find_room_links(text);
    links = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["links"] = static_cast<double>(links);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OneWordWithoutDot(benchmark::State& state) {
  static const std::string text = repeat_to_size("abcdefgh");
  run(state, text);
}

void BM_HostCharactersWithoutUsableDot(benchmark::State& state) {
  static const std::string text = "." + repeat_to_size("a-1.2");
  run(state, text);
}

void BM_OneLongExplicitLink(benchmark::State& state) {
  static const std::string text = "https://live.douyin.com/1?x=" + repeat_to_size("ab%2F");
  run(state, text);
}

void BM_ChineseTextWithGluedLinks(benchmark::State& state) {
  static const std::string text =
      repeat_to_size("看直播https://live.douyin.com/55哈哈，主播“https://live.bilibili.com/42”");
  run(state, text);
}

void BM_ManyDistinctBareLinks(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < kSize; ++i) text += "live.douyin.com/" + std::to_string(i) + " ";
  run(state, text);
}

}  // namespace

BENCHMARK(BM_OneWordWithoutDot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCharactersWithoutUsableDot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongExplicitLink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChineseTextWithGluedLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyDistinctBareLinks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
