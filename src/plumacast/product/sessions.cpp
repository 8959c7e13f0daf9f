/*
 * Both entry points have empty bodies, so calling them returns at once and changes no state.
 */
#include "plumacast/product/sessions.hpp"

namespace plumacast::product {

void start_enabled_sessions(const std::shared_ptr<core::CoreState>& /*core*/,
                            const std::optional<std::string>& /*room_id*/) {}

void run_product_start_queue(const std::shared_ptr<core::CoreState>& /*core*/) {}

}  // namespace plumacast::product
