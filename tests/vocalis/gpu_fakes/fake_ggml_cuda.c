/* The CUDA backend's registration: one GPU, none ("nodevice"), or no
 * registration at all ("nullreg"). */
#include <ggml-cuda.h>

#include "fake_gpu.h"

static struct ggml_backend_device cuda_device = {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA0"};
static struct ggml_backend_reg cuda_reg = {1, &cuda_device};
static struct ggml_backend_reg empty_reg = {0, NULL};

ggml_backend_reg_t ggml_backend_cuda_reg(void) {
  fake_gpu_event("cuda_reg");
  if (fake_gpu_mode_is("nullreg")) return NULL;
  if (fake_gpu_mode_is("nodevice")) return &empty_reg;
  return &cuda_reg;
}
