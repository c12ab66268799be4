// Hooks for the EDF recording tests: feed the EDF queue exactly as the EEG pipeline does, and set
// the settings a recording reads at start.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion.hpp"
#include "edf/mod.hpp"
#include "eeg_cap/settings.hpp"
#include "python/kit/kit.hpp"
#include "utils/logging.hpp"

namespace vx_dodo_sdk::companion {

namespace kit = vx_dodo_sdk::python::kit;

namespace {

// edf_offer_rows(rows) -> bool: rows of 32 values become one batch (value c of every row into
// channel c), try-sent under the sender's lock; a full or closed queue is logged and stops the
// recording, as the pipeline does. False when nothing was sent.
PyObject* edf_offer_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"rows"};
    auto a = kit::bind("edf_offer_rows", names, 1, args, nargs, kwnames);
    const Py_ssize_t n = PySequence_Size(a[0]);
    if (n < 0) throw kit::PyErrSet{};
    edf::EdfSampleBatch batch;
    for (auto& c : batch.channels) c.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      kit::Ref item = kit::check_ref(PySequence_GetItem(a[0], i));
      const std::vector<double> row = kit::extract_f64_vec(item.get(), "rows");
      if (row.size() != edf::kEdfChannelCount) kit::raise_value_error("a row holds 32 values");
      for (std::size_t c = 0; c < edf::kEdfChannelCount; ++c) batch.channels[c].push_back(row[c]);
    }
    bool sent = false;
    {
      kit::AllowThreads unlocked;
      std::optional<std::string> reason;
      {
        auto& slot = edf::edf_data_sender();
        std::lock_guard lock(slot.mutex);
        if (edf::is_edf_recording() && slot.sender) {
          const auto r = slot.sender->try_send(batch);
          sent = r == async::TrySend::Sent;
          if (!sent) {
            reason = r == async::TrySend::Full ? "no available capacity" : "channel closed";
            edf::spawn_detached_edf_stop();
          }
        }
      }
      if (reason) {
        constexpr std::string_view kLogTarget = "vx_dodo_sdk::eeg_cap::data";
        VX_ERROR("⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!", *reason);
      }
    }
    return PyBool_FromLong(sent ? 1 : 0);
  });
}

// edf_set_settings(sample_rate_hz, eeg_buffer_len): what the clients and set_cfg store.
PyObject* edf_set_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"sample_rate_hz", "eeg_buffer_len"};
    auto a = kit::bind("edf_set_settings", names, 2, args, nargs, kwnames);
    eeg_cap::eeg_sample_rate_hz().store(kit::extract_int<std::uint64_t>(a[0], "sample_rate_hz"));
    eeg_cap::set_eeg_buffer_len(kit::extract_int<std::uint64_t>(a[1], "eeg_buffer_len"));
    return kit::none();
  });
}

// edf_hold_writer_lock(seconds): a native thread takes the writer's lock and keeps it for that
// long; returns once it holds it. Whatever needs the writer meanwhile (the recorder, an
// annotation, a stop) waits.
PyObject* edf_hold_writer_lock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kit::guard([&] {
    static constexpr const char* names[] = {"seconds"};
    auto a = kit::bind("edf_hold_writer_lock", names, 1, args, nargs, kwnames);
    const double seconds = kit::extract_f64(a[0], "seconds");
    struct Taken {
      std::mutex m;
      std::condition_variable cv;
      bool held = false;
    };
    auto taken = std::make_shared<Taken>();
    std::thread([taken, seconds] {
      std::lock_guard writer(edf::edf_writer().mutex);
      {
        std::lock_guard lock(taken->m);
        taken->held = true;
      }
      taken->cv.notify_all();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }).detach();
    kit::AllowThreads unlocked;
    std::unique_lock lock(taken->m);
    taken->cv.wait(lock, [&] { return taken->held; });
    return kit::none();
  });
}

}  // namespace

PyMethodDef fn_edf_hold_writer_lock = kit::fastcall_def(
    "edf_hold_writer_lock", edf_hold_writer_lock, "edf_hold_writer_lock(seconds)\n--\n\n", METH_STATIC);
static Hook reg_edf_hold_writer_lock(&fn_edf_hold_writer_lock);
PyMethodDef fn_edf_offer_rows = kit::fastcall_def("edf_offer_rows", edf_offer_rows, "edf_offer_rows(rows)\n--\n\n",
                                                  METH_STATIC);
static Hook reg_edf_offer_rows(&fn_edf_offer_rows);
PyMethodDef fn_edf_set_settings = kit::fastcall_def(
    "edf_set_settings", edf_set_settings, "edf_set_settings(sample_rate_hz, eeg_buffer_len)\n--\n\n", METH_STATIC);
static Hook reg_edf_set_settings(&fn_edf_set_settings);

}  // namespace vx_dodo_sdk::companion
