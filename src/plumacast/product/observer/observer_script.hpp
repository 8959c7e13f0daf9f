#pragma once
// The observer page script of product tracking and the two scripts the
// observer loop evaluates around it. The observer text is the one copy that
// the program and the tests run: the observer window's initialization script
// and the body the cycle script installs again when the page lost it.

#include <string>
#include <string_view>

namespace plumacast::product::observer {

// The installation text (a self-contained statement).
const std::string& observer_script();

// Installs the observer when the page has none of the current version, then
// drains it with `receipt_argument` (write_receipt's text or "null", see
// receipt_argument) and answers the drain's JSON text or null.
std::string cycle_script(std::string_view receipt_argument);

// Drains the observer of the current version without a receipt and without
// installing anything.
std::string final_drain_script();

}  // namespace plumacast::product::observer
