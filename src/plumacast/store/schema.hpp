#pragma once
// The statements that create and upgrade the database, in the order the
// open runs them.

#include <span>
#include <string_view>

namespace plumacast::store::schema {

// Pragmas, then every table and index of the first batch.
extern const std::string_view kSchemaBatch;

// "ALTER TABLE ... ADD COLUMN ..." for columns older files lack, in order.
std::span<const std::string_view> add_column_statements();

extern const std::string_view kProductEventIndexes;
extern const std::string_view kListOrderIndexes;
extern const std::string_view kDeliveryCheckpoints;
extern const std::string_view kDeliveryRetries;

}  // namespace plumacast::store::schema
