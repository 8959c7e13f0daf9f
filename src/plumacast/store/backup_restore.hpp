#pragma once
// Writes a parsed backup file into the database: rooms merged by source,
// then the settings and the monitoring flag, all in one transaction.

#include "plumacast/base/error.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// Rooms whose source a row already has overwrite that row's name, platform
// and policy (id, created_at and the account columns stay); the others are
// inserted under new ids. Every restored room comes back "未检测" with no
// error and no duration-limit mark, recording automatically only when both
// it and the backup's monitoring flag say so. No room is ever deleted.
// All or nothing: any failure leaves rooms and app_state as they were.
// automatic_backup_path of the result is left for the caller.
base::Result<model::BackupImportResult> restore_backup(Store& store,
                                                       const model::BackupData& backup);

}  // namespace plumacast::store
