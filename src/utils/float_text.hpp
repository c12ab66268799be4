// Floating-point numbers in log and error texts: the shortest decimal that reads back as the
// same value. Magnitudes from 0.0001 up to 1e16 (and zero) are written plainly with at least one
// digit after the point ("2.0", "-3.0", "40.25"); all others in exponent form with a bare
// exponent ("1e-5", "1e20", "-1.5e-7").
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vx_dodo_sdk::text {

template <class F>
std::string float_text(F value) {
  // fmt's shortest form switches to the exponent at the same bounds, but writes the exponent
  // with a sign and at least two digits ("1e+20", "1.5e-07").
  std::string s = fmt::format("{}", value);
  const auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find_first_of(".ni") == std::string::npos) s += ".0";  // not 1.5, inf, nan
    return s;
  }
  std::size_t digits = e + 1;
  if (digits < s.size() && (s[digits] == '+' || s[digits] == '-')) ++digits;
  const std::size_t first = s.find_first_not_of('0', digits);
  std::string exponent = first == std::string::npos ? std::string("0") : s.substr(first);
  return s.substr(0, e) + "e" + (s[e + 1] == '-' ? "-" : "") + exponent;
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
