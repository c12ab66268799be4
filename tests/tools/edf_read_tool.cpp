// Reads an EDF+ file with EDFlib (Debian's libedf), an independent reader, and prints what it
// found as JSON for pytest: {"error": <edflib code>} when it refuses the file, else
// {"filetype", "records", "labels", "dimensions", "prefilters", "samples_per_record",
//  "annotations": [[onset s, duration s or null, text], ...], "data": [[µV, ...], ...]}.
// Usage: edf_read_tool <path> [--no-data]
#include <edflib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string json_string(const char* s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes at 0x80 and above from comparing as negative and being
  // escaped as control characters.
  for (const unsigned char c : std::string(s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Drops trailing spaces only; leading spaces stay.
std::string trimmed(const char* s) {
  std::string t(s);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Data is read unless the second argument is exactly --no-data; any other extra argument is
  // ignored.
  const bool with_data = !(argc > 2 && std::strcmp(argv[2], "--no-data") == 0);
  static edf_hdr_struct hdr;
  // On refusal EDFlib leaves its error code in hdr.filetype, which is printed as the JSON error
  // with exit status 0 so the caller still gets JSON to parse.
  if (edfopen_file_readonly(argv[1], &hdr, EDFLIB_READ_ALL_ANNOTATIONS) != 0) {
    std::printf("{\"error\": %d}\n", hdr.filetype);
    return 0;
  }
  std::string out = "{\"filetype\": " + std::to_string(hdr.filetype) +
                    ", \"records\": " + std::to_string(hdr.datarecords_in_file);
  const char* names[] = {"labels", "dimensions", "prefilters"};
  for (int field = 0; field < 3; ++field) {
    out += std::string(", \"") + names[field] + "\": [";
    for (int i = 0; i < hdr.edfsignals; ++i) {
      const auto& p = hdr.signalparam[i];
      // field selects the header text in step with names: 0 is label, 1 physdimension, 2
      // prefilter.
      const char* text = field == 0 ? p.label : field == 1 ? p.physdimension : p.prefilter;
      out += (i ? ", " : "") + json_string(trimmed(text).c_str());
    }
    out += "]";
  }
  out += ", \"samples_per_record\": [";
  for (int i = 0; i < hdr.edfsignals; ++i)
    out += (i ? ", " : "") + std::to_string(hdr.signalparam[i].smp_in_datarecord);
  out += "], \"annotations\": [";
  for (long long n = 0; n < hdr.annotations_in_file; ++n) {
    edf_annotation_struct a{};
    // Onset and duration count EDFLIB_TIME_DIMENSION units per second and are divided down to
    // seconds; the first failed fetch ends the list early.
    if (edf_get_annotation(hdr.handle, static_cast<int>(n), &a) != 0) break;
    char onset[64];
    std::snprintf(onset, sizeof onset, "%.7f", static_cast<double>(a.onset) / EDFLIB_TIME_DIMENSION);
    std::string duration = "null";
    // A negative duration means none was given, and it prints as null.
    if (a.duration_l >= 0) {
      char d[64];
      std::snprintf(d, sizeof d, "%.7f", static_cast<double>(a.duration_l) / EDFLIB_TIME_DIMENSION);
      duration = d;
    }
    out += (n ? ", [" : "[") + std::string(onset) + ", " + duration + ", " + json_string(a.annotation) + "]";
  }
  out += "], \"data\": [";
  for (int i = 0; with_data && i < hdr.edfsignals; ++i) {
    const long long n = hdr.signalparam[i].smp_in_file;
    std::vector<double> v(static_cast<std::size_t>(n));
    // A short read exits with status 3; nothing has been printed yet, because the output is built
    // in memory and written only at the end.
    if (n > 0 && edfread_physical_samples(hdr.handle, i, static_cast<int>(n), v.data()) != n) return 3;
    out += i ? ", [" : "[";
    for (long long k = 0; k < n; ++k) {
      char num[40];
      // %.17g gives enough digits for the double to read back exactly.
      std::snprintf(num, sizeof num, "%.17g", v[static_cast<std::size_t>(k)]);
      out += (k ? "," : "") + std::string(num);
    }
    out += "]";
  }
  out += "]}";
  std::puts(out.c_str());
  edfclose_file(hdr.handle);
  return 0;
}
