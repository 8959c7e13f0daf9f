// parse_helper_output on 800 KB of helper output of the shapes that once
// made its search quadratic: unindented "{" lines that no "}" line closes,
// and the same with one closing line and a document after it.

#include <benchmark/benchmark.h>

#include <string>

#include "plumacast/resolve/helper.hpp"

namespace {

std::string open_runs() {
  std::string text;
  while (text.size() < 800 * 1024) text += "{\nx\n";
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  bool found = false;
  for (auto _ : state) {
    auto document = plumacast::resolve::parse_helper_output(text);
    found = document.has_value();
    benchmark::DoNotOptimize(document);
  }
  state.counters["found"] = found ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OpenRunsWithoutClosingLine(benchmark::State& state) {
  static const std::string text = open_runs();
  run(state, text);
}

void BM_OpenRunsThenOneClosingLineAndADocument(benchmark::State& state) {
  static const std::string text = open_runs() + "}\n{\"anchor_name\": \"tail\"}\n";
  run(state, text);
}

}  // namespace

BENCHMARK(BM_OpenRunsWithoutClosingLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenRunsThenOneClosingLineAndADocument)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
