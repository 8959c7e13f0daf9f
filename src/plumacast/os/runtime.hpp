#pragma once
// The task runtime of plumacast: named threads with stop tokens, the
// blocking pool, fair semaphores with RAII permits, one-shot answers and the
// clock seam. Every wait in it is bounded by a time-out or a stop token.

#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/future.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/os/thread.hpp"
