#pragma once
// The rooms list kept between the passes of a loop: after the first read
// only the rows written since are read again, and nothing when no room was
// written. The list is always the one list_rooms would give.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

class RoomRows {
 public:
  // Brings the list up to date; a failed read leaves it empty (and the next
  // call reads everything).
  base::Status refresh(Store& store);
  const std::vector<model::Room>& rooms() const { return rooms_; }
  // Bumped whenever a refresh changed the list.
  std::uint64_t version() const { return version_; }
  // What the last change of the list was: the indexes of the rows read
  // again in place (same ids, same order), or a whole new list.
  bool last_change_whole() const { return whole_; }
  const std::vector<std::size_t>& last_patched() const { return patched_; }

 private:
  base::Status read_all(Store& store);

  std::vector<model::Room> rooms_;
  std::vector<std::size_t> patched_;
  bool whole_ = true;
  bool loaded_ = false;
  std::uint64_t version_ = 0;
  std::uint64_t revision_ = 0;
  std::int64_t data_version_ = 0;
};

// The settings, read again only after a write of the app_state table.
class SettingsRow {
 public:
  // The settings, or the error of the last read (tried again next call).
  const base::Result<model::Settings>& refresh(Store& store);

 private:
  base::Result<model::Settings> settings_ = std::unexpected(base::Error{"not read"});
  bool loaded_ = false;
  std::uint64_t revision_ = 0;
  std::int64_t data_version_ = 0;
};

}  // namespace plumacast::store
