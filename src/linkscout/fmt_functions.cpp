// fmt's compiled functions, built from its installed headers into the helper
// itself: linking libfmt would load the shared libstdc++ with it, which the
// helper links statically (see CMakeLists.txt). These are the definitions
// and instantiations the library holds that the helper's code refers to.
#include <fmt/format-inl.h>

template FMT_API auto fmt::detail::thousands_sep_impl<char>(fmt::detail::locale_ref)
    -> fmt::detail::thousands_sep_result<char>;
template FMT_API auto fmt::detail::decimal_point_impl(fmt::detail::locale_ref) -> char;
template FMT_API void fmt::detail::buffer<char>::append(const char*, const char*);
template FMT_API void fmt::detail::vformat_to(fmt::detail::buffer<char>&, fmt::string_view,
                                              fmt::basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                              fmt::detail::locale_ref);
