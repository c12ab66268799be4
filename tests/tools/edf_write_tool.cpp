// Writes one EDF+ file through EdfWriter from a plan that pytest gives on stdin, one
// tab-separated directive per line:
//   file <path>                       the output file (first)
//   rate <samples per record>         per data signal
//   label <text>                      one data signal, in order (±5000 uV, 16-bit)
//   patient <code> <sex> <birthdate> <name>
//   annotation <before record> <onset s> <duration s or -> <text>
//   records <n>                       records to write
//   end finalize|drop|die             finalize, drop the writer, or exit with the writer alive
// Sample j of signal i (j counted over the whole file) is 4999 * sin(0.37 (i + 1) + 2 pi j / (17 + i)).
// Prints "ok" or the error's display text (exit status 1).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "edf/writer.hpp"

namespace {

using vx_dodo_sdk::edf::EdfSignal;
using vx_dodo_sdk::edf::EdfWriter;

struct PlannedAnnotation {
  int before_record;
  double onset;
  std::optional<double> duration;
  std::string text;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

int fail(const std::string& text) {
  std::cout << text << std::endl;
  return 1;
}

}  // namespace

int main() {
  std::string path, end = "finalize";
  int rate = 250, records = 0;
  std::vector<std::string> labels;
  std::vector<std::string> patient;
  std::vector<PlannedAnnotation> annotations;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto f = split_tabs(line);
    if (f[0] == "file") path = f.at(1);
    else if (f[0] == "rate") rate = std::stoi(f.at(1));
    else if (f[0] == "label") labels.push_back(f.at(1));
    else if (f[0] == "patient") patient.assign(f.begin() + 1, f.end());
    else if (f[0] == "annotation")
      annotations.push_back({std::stoi(f.at(1)), std::stod(f.at(2)),
                             f.at(3) == "-" ? std::nullopt : std::optional<double>(std::stod(f.at(3))), f.at(4)});
    else if (f[0] == "records") records = std::stoi(f.at(1));
    else if (f[0] == "end") end = f.at(1);
    else if (!f[0].empty()) return fail("unknown directive: " + f[0]);
  }

  auto created = EdfWriter::create(path);
  if (!created) return fail(created.error().to_string());
  EdfWriter writer = std::move(*created);
  if (patient.size() == 4) {
    writer.set_patient_code(patient[0]);
    writer.set_sex(patient[1]);
    writer.set_birthdate(patient[2]);
    writer.set_patient_name(patient[3]);
  }
  for (const auto& label : labels) {
    auto added = writer.add_signal(
        EdfSignal{label, "uV", "HP:0.16Hz", "Active dry electrode", 5000.0, -5000.0, 32767, -32768, rate});
    if (!added) return fail(added.error().to_string());
  }
  std::vector<std::vector<double>> record(labels.size(), std::vector<double>(rate));
  for (int r = 0; r < records; ++r) {
    for (const auto& a : annotations) {
      if (a.before_record != r) continue;
      auto added = writer.add_annotation(a.onset, a.duration, a.text);
      if (!added) return fail(added.error().to_string());
    }
    for (std::size_t i = 0; i < labels.size(); ++i)
      for (int j = 0; j < rate; ++j)
        record[i][j] = 4999.0 * std::sin(0.37 * (i + 1) + 2.0 * M_PI * (r * rate + j) / (17.0 + i));
    auto written = writer.write_samples(record);
    if (!written) return fail(written.error().to_string());
  }
  if (end == "die") {
    std::cout << "ok" << std::endl;
    std::_Exit(0);  // the writer is never dropped: what a crashed process leaves
  }
  if (end == "finalize") {
    auto finalized = EdfWriter::finalize(std::move(writer));
    if (!finalized) return fail(finalized.error().to_string());
  }
  std::cout << "ok" << std::endl;
  return 0;
}
