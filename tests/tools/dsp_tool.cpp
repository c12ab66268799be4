// Drives the native filters and spectrum from pytest, which compares them with SciPy and NumPy.
// Usage: dsp_tool COMMAND ARGS... ; samples arrive on stdin and results leave on stdout as raw
// little-endian float64. A refused request prints its message to stderr and exits with 2.
//
//   design   lp|hp|bp|bs ORDER FS F1 [F2]   -> sections, 6 values per row (b0 b1 b2 a0 a1 a2)
//   zi       lp|hp|bp|bs ORDER FS F1 [F2]   -> sosfilt_zi, 2 values per row
//   filtfilt lp|hp|bp|bs ORDER FS F1 [F2]   -> zero-phase output of stdin
//   notch    F0 FS Q                        -> the 8 values of the notch row
//   notchfilt F0 FS Q                       -> zero-phase output of stdin through the notch row
//   section  lp|hp|bp|bs FS F1 [F2] CHUNK   -> stdin through a fresh 2/4-pole record, fed CHUNK
//                                              samples per call (0: one sample per apply); then
//                                              the record's fields in declaration order
//   fft      FS                             -> count, frequencies, amplitudes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "data_handler/fft.hpp"
#include "data_handler/filter_butterworth.hpp"
#include "data_handler/filter_sos.hpp"

namespace dh = vx_dodo_sdk::data_handler;

namespace {

std::vector<double> read_stdin() {
  std::vector<double> v;
  double buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, sizeof(double), 4096, stdin)) > 0) v.insert(v.end(), buf, buf + got);
  return v;
}

void write(const std::vector<double>& v) { std::fwrite(v.data(), sizeof(double), v.size(), stdout); }

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(2);
}

double num(const char* s) { return std::strtod(s, nullptr); }

dh::SosList design(int argc, char** argv) {
  if (argc < 6) fail("usage: design KIND ORDER FS F1 [F2]");
  const std::string kind = argv[2];
  const auto order = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const double fs = num(argv[4]), f1 = num(argv[5]), f2 = argc > 6 ? num(argv[6]) : 0;
  vx_dodo_sdk::Expected<dh::SosList, std::string> r = dh::SosList{};
  if (kind == "lp") r = dh::design_low_pass_sos(order, fs, f1);
  else if (kind == "hp") r = dh::design_high_pass_sos(order, fs, f1);
  else if (kind == "bp") r = dh::design_band_pass_sos(order, fs, f1, f2);
  else if (kind == "bs") r = dh::design_band_stop_sos(order, fs, f1, f2);
  else fail("unknown kind " + kind);
  if (!r) fail(r.error());
  return *r;
}

template <class F>
void run_section(F f, const std::vector<double>& x, std::size_t chunk, std::vector<double>& out) {
  if (chunk == 0) {
    for (double v : x) out.push_back(f.apply(v));
  } else {
    for (std::size_t i = 0; i < x.size(); i += chunk) {
      std::vector<double> part(x.begin() + i, x.begin() + std::min(x.size(), i + chunk));
      f.filter(part);
      out.insert(out.end(), part.begin(), part.end());
    }
    if (x.empty()) {
      std::vector<double> none;
      f.filter(none);
    }
  }
  double fields[sizeof(F) / sizeof(double)];
  std::memcpy(fields, &f, sizeof(F));
  out.insert(out.end(), fields, fields + sizeof(F) / sizeof(double));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: dsp_tool COMMAND ARGS...");
  const std::string cmd = argv[1];
  if (cmd == "design") {
    std::vector<double> out;
    for (const auto& s : design(argc, argv)) out.insert(out.end(), {s.b0, s.b1, s.b2, s.a0, s.a1, s.a2});
    write(out);
  } else if (cmd == "zi") {
    write(dh::sosfilt_zi(design(argc, argv)));
  } else if (cmd == "filtfilt") {
    const dh::SosList sos = design(argc, argv);
    auto r = dh::sosfiltfilt(read_stdin(), sos);
    if (!r) fail(r.error());
    write(*r);
  } else if (cmd == "notch" || cmd == "notchfilt") {
    if (argc < 5) fail("usage: notch F0 FS Q");
    const dh::SosList row = dh::design_notch_sos(num(argv[2]), num(argv[3]), num(argv[4]));
    if (cmd == "notch") {
      const auto& s = row[0];
      write({s.b0, s.b1, s.b2, s.a0, s.a1, s.a2, s.zi0, s.zi1});
    } else {
      auto r = dh::sosfiltfilt(read_stdin(), row);
      if (!r) fail(r.error());
      write(*r);
    }
  } else if (cmd == "section") {
    if (argc < 6) fail("usage: section KIND FS F1 [F2] CHUNK");
    const std::string kind = argv[2];
    const double fs = num(argv[3]), f1 = num(argv[4]);
    const bool band = kind == "bp" || kind == "bs";
    const double f2 = band ? num(argv[5]) : 0;
    const auto chunk = static_cast<std::size_t>(std::strtoul(argv[band ? 6 : 5], nullptr, 10));
    const std::vector<double> x = read_stdin();
    std::vector<double> out;
    if (kind == "lp") {
      run_section(dh::LowPassFilter::design(fs, f1), x, chunk, out);
    } else if (kind == "hp") {
      run_section(dh::HighPassFilter::design(fs, f1), x, chunk, out);
    } else if (kind == "bp") {
      auto f = dh::BandPassFilter::design(fs, f1, f2);
      if (!f) fail(f.error());
      run_section(*f, x, chunk, out);
    } else if (kind == "bs") {
      auto f = dh::BandStopFilter::design(fs, f1, f2);
      if (!f) fail(f.error());
      run_section(*f, x, chunk, out);
    } else {
      fail("unknown kind " + kind);
    }
    write(out);
  } else if (cmd == "fft") {
    if (argc < 3) fail("usage: fft FS");
    const std::vector<double> x = read_stdin();
    const dh::Spectrum s = dh::calculate_fft_data(x, num(argv[2]));
    std::vector<double> out{static_cast<double>(s.frequencies.size())};
    out.insert(out.end(), s.frequencies.begin(), s.frequencies.end());
    out.insert(out.end(), s.amplitudes.begin(), s.amplitudes.end());
    write(out);
  } else {
    fail("unknown command " + cmd);
  }
  return 0;
}
