// Writes 600 s of 32 channels at 2000 Hz (one record per second) through EdfWriter and, in the
// same run, through EDFlib's writer with the same signals and data; prints MB/s for both, our
// time over EDFlib's, and how many times faster than real time we write.
// Usage: edf_writer_bench [directory for the two files, default /tmp] [rounds, default 3]
#include <edflib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "edf/writer.hpp"

namespace {

constexpr int kChannels = 32;
constexpr int kRate = 2000;
constexpr int kSeconds = 600;
constexpr int kDistinctRecords = 8;  // cycled, so that making data costs nothing in the loop

using Clock = std::chrono::steady_clock;

// Times the whole file from create to finalize, so header and closing costs count; any failure
// exits with the error text.
double ours(const std::string& path, const std::vector<std::vector<std::vector<double>>>& records) {
  const auto t0 = Clock::now();
  auto created = vx_dodo_sdk::edf::EdfWriter::create(path);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().to_string().c_str());
    std::exit(1);
  }
  auto& w = *created;
  for (int i = 0; i < kChannels; ++i) {
    (void)w.add_signal({"EEG " + std::to_string(i), "uV", "HP:0.16Hz", "Active dry electrode", 5000.0, -5000.0,
                        32767, -32768, kRate});
  }
  for (int r = 0; r < kSeconds; ++r) {
    // One annotation per minute, at 30.5 s, 90.5 s and so on, matching the onsets given to EDFlib.
    if (r % 60 == 30) (void)w.add_annotation(r + 0.5, std::nullopt, "marker");
    // Records cycle through the eight prepared ones: record 9 reuses records[1].
    auto res = w.write_samples(records[r % kDistinctRecords]);
    if (!res) {
      std::fprintf(stderr, "%s\n", res.error().to_string().c_str());
      std::exit(1);
    }
  }
  if (auto res = vx_dodo_sdk::edf::EdfWriter::finalize(std::move(w)); !res) {
    std::fprintf(stderr, "%s\n", res.error().to_string().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same file through EDFlib: the same signal headers set per channel, the same annotations and
// one block write per record.
double edflib(const std::string& path, const std::vector<std::vector<double>>& blocks) {
  const auto t0 = Clock::now();
  const int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, kChannels);
  if (h < 0) {
    std::fprintf(stderr, "EDFlib cannot open %s: %d\n", path.c_str(), h);
    std::exit(1);
  }
  for (int i = 0; i < kChannels; ++i) {
    edf_set_samplefrequency(h, i, kRate);
    edf_set_physical_maximum(h, i, 5000.0);
    edf_set_physical_minimum(h, i, -5000.0);
    edf_set_digital_maximum(h, i, 32767);
    edf_set_digital_minimum(h, i, -32768);
    edf_set_label(h, i, ("EEG " + std::to_string(i)).c_str());
    edf_set_physical_dimension(h, i, "uV");
    edf_set_prefilter(h, i, "HP:0.16Hz");
    edf_set_transducer(h, i, "Active dry electrode");
  }
  for (int r = 0; r < kSeconds; ++r) {
    // EDFlib takes onsets in units of 0.0001 s, so r = 30 gives 305000, that is 30.5 s; a duration
    // of -1 leaves it unspecified.
    if (r % 60 == 30) edfwrite_annotation_utf8(h, r * 10000LL + 5000, -1, "marker");
    // The block write takes one record of every signal, channel after channel, which is how blocks
    // is laid out; const_cast only meets the C signature.
    if (edf_blockwrite_physical_samples(h, const_cast<double*>(blocks[r % kDistinctRecords].data())) != 0) {
      std::fprintf(stderr, "EDFlib write failed\n");
      std::exit(1);
    }
  }
  // Closing the file is inside the timed span, as finalize is for EdfWriter.
  edfclose_file(h);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  // A round count below 1, or text that atoi reads as 0, is raised to 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The process id in the file names lets several runs share one directory.
  const std::string pid = std::to_string(::getpid());
  const std::string ours_path = dir + "/vx_edf_bench_ours_" + pid + ".edf";
  const std::string ref_path = dir + "/vx_edf_bench_edflib_" + pid + ".edf";

  // A fixed seed gives the same data each run; samples are clamped to the ±5000 physical range, so
  // neither writer has to clip.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> eeg(0.0, 800.0);
  std::vector<std::vector<std::vector<double>>> records(kDistinctRecords);
  std::vector<std::vector<double>> blocks(kDistinctRecords);
  for (int r = 0; r < kDistinctRecords; ++r) {
    records[r].assign(kChannels, std::vector<double>(kRate));
    for (int i = 0; i < kChannels; ++i)
      for (int j = 0; j < kRate; ++j) records[r][i][j] = std::clamp(eeg(rng), -5000.0, 5000.0);
    // blocks[r] is records[r] flattened channel by channel: 32 × 2000 = 64,000 doubles.
    for (int i = 0; i < kChannels; ++i) blocks[r].insert(blocks[r].end(), records[r][i].begin(), records[r][i].end());
  }

  // Alternate the two writers and keep each one's best round, so that neither pays for a cold
  // page cache alone.
  double best_ours = 1e9, best_ref = 1e9;
  for (int k = 0; k < rounds; ++k) {
    best_ref = std::min(best_ref, edflib(ref_path, blocks));
    best_ours = std::min(best_ours, ours(ours_path, records));
  }
  // Sizes come from the last round's files; each holds 600 records of 32 × 2000 two-byte samples,
  // 76.8 MB, plus headers and annotations.
  const double ours_mb = std::filesystem::file_size(ours_path) / 1e6;
  const double ref_mb = std::filesystem::file_size(ref_path) / 1e6;
  std::filesystem::remove(ours_path);
  std::filesystem::remove(ref_path);

  std::printf("EDF writer, %d s of %d channels at %d Hz, best of %d rounds\n", kSeconds, kChannels, kRate, rounds);
  std::printf("  EdfWriter: %8.3f s  %8.1f MB/s  (%.1f MB)\n", best_ours, ours_mb / best_ours, ours_mb);
  std::printf("  EDFlib:    %8.3f s  %8.1f MB/s  (%.1f MB)\n", best_ref, ref_mb / best_ref, ref_mb);
  std::printf("  time ratio EdfWriter/EDFlib: %.2f (target <= 1.5)\n", best_ours / best_ref);
  // Real-time factor is data seconds over write seconds: 0.3 s for 600 s prints 2000x.
  std::printf("  real-time factor: %.0fx (target > 1000x)\n", kSeconds / best_ours);
  return 0;
}
