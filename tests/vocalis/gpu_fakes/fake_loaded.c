/* Every fake library says when it is mapped, so a test can tell whether the
 * worker loaded anything at all. */
#include "fake_gpu.h"

__attribute__((constructor)) static void fake_gpu_loaded(void) {
  fake_gpu_event("load %s", FAKE_SONAME);
}
