#pragma once
// The product-tracking block of the snapshot, and the texts of the Douyin
// login word.

#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/model/results.hpp"
// kObserverVersion, the one version the observer pages and the snapshot name.
#include "plumacast/product/observer/drain.hpp"

namespace plumacast::product {

model::DouyinLoginStatus login_status_texts(std::string_view word);

// The store-backed part of the block: running_count 0 and no queued
// sessions (the snapshot fills both from the runtime). Takes the store mutex
// itself; fails when one of its reads fails.
base::Result<model::ProductFeatureStatus> feature_status(core::CoreState& core);

}  // namespace plumacast::product
