// The recorder's cost: 600 s of 32 channels at 2000 Hz sent as batches of 1, 50 and 2000 rows
// through the real EDF queue into the recorder task (high-pass, record cut, EdfWriter into a
// temporary file), beside EdfWriter::write_samples alone on the same records, in the same run.
//
// Reported per batch length: the recorder thread's CPU time (its thread clock) per second of
// data as a share of one core, the multiple of real time that means, and the ratio to the writer
// alone (each the best of three runs; one run for 1-row batches). Targets at 50-row batches: at
// most 0.1% of a core (1000x real time) and within 3x of the writer alone.
//
// Usage: edf_recorder_bench [seconds of data, default 600]
#include "async/runtime.hpp"
#include "edf/mod.hpp"
#include "edf/recorder.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace edf = vx_dodo_sdk::edf;
namespace async = vx_dodo_sdk::async;

constexpr std::size_t kRate = 2000;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_seconds() { return cpu_seconds(CLOCK_MONOTONIC); }

edf::EdfWriter make_writer(const std::string& path) {
  auto writer = edf::EdfWriter::create(path, edf::EdfOpenMode::Truncate);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().to_string().c_str());
    std::exit(1);
  }
  for (const auto label : edf::kEdfChannelLabels) {
    edf::EdfSignal s{std::string(label), "uV", "HP:0.16Hz", "Active dry electrode", 5000.0, -5000.0, 32767,
                     -32768, static_cast<std::int32_t>(kRate)};
    if (!writer->add_signal(s)) std::exit(1);
  }
  return std::move(*writer);
}

// One second of test signal, rows of 32 channels: offsets and sines of different frequency.
std::vector<std::array<double, 32>> one_second() {
  std::vector<std::array<double, 32>> rows(kRate);
  for (std::size_t i = 0; i < kRate; ++i)
    for (std::size_t c = 0; c < 32; ++c)
      rows[i][c] = 300.0 * static_cast<double>(c) - 4000.0 +
                   (50.0 + 10.0 * static_cast<double>(c)) *
                       std::sin(2.0 * M_PI * static_cast<double>((c % 13) + 1) * static_cast<double>(i) / kRate);
  return rows;
}

struct Result {
  double cpu = 0;   // seconds of recorder-thread CPU
  double wall = 0;  // seconds from the first send to the recorder's end
};

Result run_recorder(const std::string& path, std::size_t seconds, std::size_t batch_rows,
                    const std::vector<std::array<double, 32>>& second) {
  // One worker, so the recorder's whole life runs on one thread whose clock we read.
  auto rt = async::Runtime::create({.workers = 1, .max_blocking_threads = 4, .keep_alive = std::chrono::seconds(10)});
  clockid_t clock{};
  rt->block_on([](clockid_t* out) -> asio::awaitable<void> {
    pthread_getcpuclockid(pthread_self(), out);
    co_return;
  }(&clock));
  {
    std::lock_guard lock(edf::edf_writer().mutex);
    edf::edf_writer().writer = make_writer(path);
  }
  auto [sender, receiver] = async::make_mpsc<edf::EdfSampleBatch>(edf::kEdfQueueCapacity);
  const double cpu0 = cpu_seconds(clock);
  const double wall0 = wall_seconds();
  auto task = rt->spawn(edf::run_edf_recorder(std::move(receiver), kRate));
  const std::size_t total = seconds * kRate;
  for (std::size_t row = 0; row < total; row += batch_rows) {
    edf::EdfSampleBatch batch;
    const std::size_t n = std::min(batch_rows, total - row);
    for (std::size_t c = 0; c < 32; ++c) {
      auto& v = batch.channels[c];
      v.resize(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = second[(row + i) % kRate][c];
    }
    while (sender.try_send(batch) == async::TrySend::Full) std::this_thread::yield();
  }
  { auto closing = std::move(sender); }
  task.wait();
  Result r{cpu_seconds(clock) - cpu0, wall_seconds() - wall0};
  std::optional<edf::EdfWriter> writer;
  {
    std::lock_guard lock(edf::edf_writer().mutex);
    writer = std::move(edf::edf_writer().writer);
    edf::edf_writer().writer.reset();
  }
  if (!writer || writer->records_written() != seconds) {
    std::fprintf(stderr, "recorder wrote %llu records, expected %zu\n",
                 writer ? static_cast<unsigned long long>(writer->records_written()) : 0ULL, seconds);
    std::exit(1);
  }
  (void)edf::EdfWriter::finalize(std::move(*writer));
  return r;
}

// The writer alone on records of the same size (the recorder's output for the signal).
double run_writer_alone(const std::string& path, std::size_t seconds,
                        const std::vector<std::array<double, 32>>& second) {
  std::vector<std::vector<double>> channels(32, std::vector<double>(kRate));
  for (std::size_t c = 0; c < 32; ++c)
    for (std::size_t i = 0; i < kRate; ++i) channels[c][i] = std::clamp(second[i][c], -5000.0, 5000.0);
  auto writer = make_writer(path);
  const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (std::size_t s = 0; s < seconds; ++s) {
    if (!writer.write_samples(channels)) std::exit(1);
  }
  const double cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  (void)edf::EdfWriter::finalize(std::move(writer));
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  char tmpl[] = "/tmp/vx_edf_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const auto second = one_second();

  // Each figure is the best of a few runs: the machine is shared, and noise only ever adds time.
  constexpr int kRuns = 3;
  double writer_cpu = 1e300;
  for (int i = 0; i < kRuns; ++i)
    writer_cpu = std::min(writer_cpu, run_writer_alone(dir + "/writer.edf", seconds, second));
  std::printf("%zu s of 32 ch x %zu Hz (%zu records of %zu bytes)\n", seconds, kRate, seconds, 64 * kRate + 120);
  std::printf("writer alone:          %8.4f%% of a core  %9.0fx real time\n", 100.0 * writer_cpu / seconds,
              seconds / writer_cpu);
  bool ok = true;
  for (const std::size_t rows : {std::size_t{1}, std::size_t{50}, std::size_t{2000}}) {
    Result r{1e300, 0};
    for (int i = 0; i < (rows == 1 ? 1 : kRuns); ++i) {
      const Result run = run_recorder(dir + "/recorder.edf", seconds, rows, second);
      if (run.cpu < r.cpu) r = run;
    }
    const double share = r.cpu / static_cast<double>(seconds);
    const double ratio = r.cpu / writer_cpu;
    std::printf("recorder, %4zu-row batches: %8.4f%% of a core  %9.0fx real time  %5.2fx the writer alone"
                "  (wall %.2f s)\n",
                rows, 100.0 * share, 1.0 / share, ratio, r.wall);
    if (rows == 50) {
      const bool met = share <= 0.001 && ratio <= 3.0;
      ok = ok && met;
      std::printf("  target at 50 rows (<= 0.1%% of a core, <= 3x the writer): %s\n", met ? "met" : "MISSED");
    }
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 2;
}
