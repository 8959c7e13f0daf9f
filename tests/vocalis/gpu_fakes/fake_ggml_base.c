/*
 * Reads a device's type straight from the layout the fakes share.
 */
#include "fake_gpu.h"

enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device) {
  return device->type;
}
