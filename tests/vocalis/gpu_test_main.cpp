// vocalis-gpu-test: the worker as shipped, but checking GPU folders against
// the manifest of the fake library set the tests build.
#include "plumacast/review/gpu/manifest.hpp"
#include "vocalis/vocalis_main.hpp"

namespace {

constexpr std::string_view kFakeSetManifest =
#include "gpu_test_manifest.inc"
    ;

}  // namespace

int main(int argc, char** argv) {
  namespace gm = plumacast::review::gpu;
  static const gm::Manifest manifest =
      gm::parse_manifest(kFakeSetManifest).value_or(gm::Manifest{});
  return vocalis::main(argc, argv, manifest);
}
