#pragma once
// Traditional/simplified Chinese conversion of transcript texts (OpenCC's
// t2s and s2t), loaded once per process on the first non-ASCII text.

#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"

namespace plumacast::review {

// Texts of ASCII only come back unchanged without touching the converter.
// Fails with "逐字稿繁简词库加载失败，请检查安装完整性" when the converter
// could not be built; there is no second attempt in the same run.
base::Result<std::string> to_simplified(std::string_view text);
base::Result<std::string> to_traditional(std::string_view text);

bool is_ascii(std::string_view text);

}  // namespace plumacast::review
