#include "linkscout/streams/hls_playlist.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>

namespace linkscout::streams::hls {

namespace {

std::int64_t whole_number(const std::string& text) {
  return text.empty() || text.size() > 15 ||
                 text.find_first_not_of("0123456789") != std::string::npos
             ? 0
             : std::stoll(text);
}

}  // namespace

std::string attribute(std::string_view line, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = 0;
  while ((at = line.find(key, at)) != std::string_view::npos) {
    if (at == 0 || line[at - 1] == ',' || line[at - 1] == ':') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
  }
  return std::string(rest.substr(0, rest.find(',')));
}

std::vector<Variant> playlist_variants(std::string_view playlist, const Namer& name) {
  std::map<std::string, std::string> names;  // group → name
  std::vector<std::pair<std::int64_t, Variant>> found;
  std::optional<std::string> pending;  // the name of the last stream tag
  std::int64_t bandwidth = 0;
  std::size_t pos = 0;
  while (pos < playlist.size()) {
    std::size_t end = playlist.find('\n', pos);
    if (end == std::string_view::npos) end = playlist.size();
    std::string_view line = playlist.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("#EXT-X-MEDIA:")) {
      if (attribute(line, "TYPE") == "VIDEO") {
        names[attribute(line, "GROUP-ID")] = attribute(line, "NAME");
      }
    } else if (line.starts_with("#EXT-X-STREAM-INF:")) {
      std::string media;
      if (auto it = names.find(attribute(line, "VIDEO")); it != names.end()) media = it->second;
      pending = name(line, media);
      bandwidth = whole_number(attribute(line, "BANDWIDTH"));
    } else if (pending && !line.empty() && !line.starts_with('#')) {
      auto address = stream_line(line);
      if (address && !pending->empty()) {
        Variant v;
        v.quality = *pending;
        v.hls.push_back(*address);
        found.emplace_back(bandwidth, std::move(v));
      }
      pending.reset();
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Variant> out;
  for (auto& [bits, v] : found) out.push_back(std::move(v));
  return out;
}

std::string pixels_name(std::string_view stream_inf) {
  const std::string resolution = attribute(stream_inf, "RESOLUTION");
  const std::size_t x = resolution.find('x');
  if (x == std::string::npos) return {};
  const std::int64_t height = whole_number(resolution.substr(x + 1));
  if (height <= 0) return {};
  std::string out = std::to_string(height) + "p";
  const std::string rate = attribute(stream_inf, "FRAME-RATE");
  double fps = 0;
  const auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), fps);
  if (ec == std::errc() && end == rate.data() + rate.size() && fps > 30.0 && fps < 1000.0) {
    out += std::to_string(static_cast<int>(std::ceil(fps)));
  }
  return out;
}

}  // namespace linkscout::streams::hls
