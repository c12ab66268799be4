// Floating-point numbers in log and error texts: the shortest decimal that reads back as the
// same value, with ".0" kept on whole numbers ("2.0", "-3.0", "40.25", "1e20" stays as it is).
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vx_dodo_sdk::text {

template <class F>
std::string float_text(F value) {
  std::string s = fmt::format("{}", value);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";  // not 1.5, 1e+20, inf, nan
  return s;
}

// "[a, b, c]" with each value as float_text writes it.
template <class Range>
std::string float_list_text(const Range& values) {
  std::string s = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) s += ", ";
    first = false;
    s += float_text(v);
  }
  return s + "]";
}

}  // namespace vx_dodo_sdk::text
