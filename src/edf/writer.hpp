// EdfWriter: writes one continuous EDF+ file ("EDF+C") of 16-bit data signals and one annotation
// signal that carries each record's time-keeping TAL and the user annotations.
//
// Guarantees a reader of the file relies on, even when the process dies or the writer is dropped:
// - the header is written with the first record, and the record count in it is rewritten after
//   every record, so the file on disk always reads as header + the records written so far;
// - each record is composed in memory and written whole at its own offset, so a failed write can
//   leave at most a partial record past the last good one, which the next record overwrites and
//   which closing the writer cuts off;
// - an annotation that does not fit a record's annotation area waits for the next records; none is
//   dropped.
//
// Not synchronised: the owner serialises every call (the recording keeps it behind one mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/expected.hpp"

namespace vx_dodo_sdk::edf {

// An operating-system I/O error: errno and its text, displayed as "<text> (os error <n>)".
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int code);
  std::string to_string() const;
};

class EdfError {
 public:
  enum class Kind {
    FileNotFound,
    Io,
    InvalidFormat,
    FormatError,
    InvalidSignalIndex,
    UnsupportedFileType,
    DiscontinuousFile,
    MemoryError,
    InvalidHeader,
    InvalidSignalCount,
    PhysicalMinEqualsMax,
    DigitalMinEqualsMax,
  };

  // Only for Expected<void, EdfError>, which keeps an error slot; use the named makers below.
  EdfError() = default;

  static EdfError file_not_found(std::string what);
  static EdfError io(IoError error);
  static EdfError invalid_format(std::string what);
  static EdfError format_error();
  static EdfError invalid_signal_index(std::size_t index);
  static EdfError unsupported_file_type(std::string what);
  static EdfError discontinuous_file();
  static EdfError memory_error();
  static EdfError invalid_header();
  static EdfError invalid_signal_count(std::int32_t count);
  static EdfError physical_min_equals_max();
  static EdfError digital_min_equals_max();

  Kind kind() const { return kind_; }
  // The text users see, e.g. "IO error: No space left on device (os error 28)".
  std::string to_string() const;
  // The variant name with its payload, e.g. InvalidFormat("...").
  std::string debug_string() const;
  // The payload of FileNotFound, InvalidFormat and UnsupportedFileType; empty for the others.
  const std::string& text() const { return text_; }
  const IoError& io_error() const { return io_; }

 private:
  explicit EdfError(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::Io;
  std::string text_;
  IoError io_;
  std::int64_t number_ = 0;
};

struct EdfSignal {
  std::string label;
  std::string physical_dimension;
  std::string prefilter;
  std::string transducer;
  double physical_max = 0.0;
  double physical_min = 0.0;
  std::int32_t digital_max = 0;
  std::int32_t digital_min = 0;
  std::int32_t samples_per_record = 0;
};

struct EdfAnnotation {
  std::string description;  // UTF-8
  std::int64_t onset = 0;      // 100 ns units from the start of the recording
  std::int64_t duration = -1;  // 100 ns units; -1: no duration
};

// Where the file's bytes go. The writer only writes at explicit offsets, so a failed write can
// never shift what comes after it.
class EdfOutput {
 public:
  virtual ~EdfOutput() = default;
  // Writes all of `bytes` at `offset` (retrying short writes) or fails.
  virtual Expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Cuts the file to `size` bytes; a no-op for outputs that are not regular files.
  virtual Expected<void, IoError> truncate(std::uint64_t size) = 0;
  virtual Expected<void, IoError> close() = 0;
  // Whether the file has no name left (unlinked, or its directory removed): whatever is written
  // goes nowhere a reader will find. False for outputs that are not regular files.
  virtual bool deleted() const { return false; }
};

// How a file is opened: Truncate takes over an existing file, CreateNew refuses one (EEXIST),
// so a recording can never overwrite an earlier file.
enum class EdfOpenMode : std::uint8_t { Truncate, CreateNew };

// The real backend: a file descriptor opened for writing.
class EdfFileOutput final : public EdfOutput {
 public:
  // Creates `path` (mode 0666 minus umask), truncating an existing file or, with CreateNew,
  // failing on it. The error is the OS error of open(2).
  static Expected<std::unique_ptr<EdfFileOutput>, IoError> open(const std::string& path,
                                                                EdfOpenMode mode = EdfOpenMode::Truncate);
  ~EdfFileOutput() override;
  Expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  Expected<void, IoError> truncate(std::uint64_t size) override;
  Expected<void, IoError> close() override;
  bool deleted() const override;

 private:
  explicit EdfFileOutput(int fd, bool regular) : fd_(fd), regular_(regular) {}
  int fd_;
  bool regular_;
};

// One output byte per code point: the code point when below 128, else '_'.
std::string to_edf_ascii(std::string_view text);

class EdfWriter {
 public:
  // Creates (or truncates) the file at `path`; a failure is FileNotFound("<path>: <os error>").
  static Expected<EdfWriter, EdfError> create(const std::string& path, EdfOpenMode mode = EdfOpenMode::Truncate);
  explicit EdfWriter(std::unique_ptr<EdfOutput> output);

  EdfWriter(EdfWriter&&) noexcept;
  EdfWriter& operator=(EdfWriter&&) noexcept;
  EdfWriter(const EdfWriter&) = delete;
  EdfWriter& operator=(const EdfWriter&) = delete;
  // Closes the file without reporting errors; the header already holds the right record count.
  ~EdfWriter();

  Expected<void, EdfError> add_signal(const EdfSignal& signal);

  // Patient and recording identification subfields. Spaces become '_', an empty value "X" and
  // anything outside printable ASCII '_'. Sex is M, F or X and a birthdate dd-MMM-yyyy or X:
  // obvious spellings are normalised and anything else is written as X with one warning.
  void set_patient_code(std::string_view code);
  void set_sex(std::string_view sex);
  void set_birthdate(std::string_view birthdate);
  void set_patient_name(std::string_view name);
  void set_patient_additional(std::string_view additional);
  void set_admin_code(std::string_view code);
  void set_technician(std::string_view technician);
  void set_device(std::string_view device);

  Expected<void, EdfError> add_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                          std::string_view description);

  // Writes exactly one data record (and the header before the first): samples[i] holds the
  // physical values of data signal i.
  Expected<void, EdfError> write_samples(std::span<const std::vector<double>> samples);

  // Brings the header up to date, cuts any partial record and closes the file.
  static Expected<void, EdfError> finalize(EdfWriter writer);

  // Whether the open file has lost its last name since it was created (see EdfOutput::deleted).
  bool file_deleted() const { return output_ && output_->deleted(); }

  // Read-only views for the recording and for tests.
  const std::vector<EdfSignal>& signals() const { return signals_; }
  std::uint64_t records_written() const { return records_written_; }
  std::size_t pending_annotations() const { return pending_.size(); }
  std::size_t header_size() const;
  std::size_t record_size() const;

 private:
  Expected<void, EdfError> close_output();
  // The header goes out together with the first record.
  bool header_written() const { return records_written_ > 0; }
  // The bytes of the header and the whole records on disk (0 before the first record).
  std::uint64_t complete_size() const;
  std::string build_header() const;
  void append_annotation_area(std::vector<std::uint8_t>& out, std::size_t& taken);
  Expected<void, EdfError> write_record_count();

  std::unique_ptr<EdfOutput> output_;
  std::vector<EdfSignal> signals_;
  std::string patient_code_ = "X";
  std::string sex_ = "X";
  std::string birthdate_ = "X";
  std::string patient_name_ = "X";
  std::string patient_additional_ = "X";
  std::string admin_code_ = "X";
  std::string technician_ = "X";
  std::string device_ = "X";
  // Annotations not yet written, oldest first; written ones are released.
  std::deque<EdfAnnotation> pending_;
  std::int64_t record_duration_ = 10'000'000;
  std::uint64_t records_written_ = 0;
  std::uint64_t annotations_written_ = 0;
  std::vector<std::uint8_t> record_;
};

}  // namespace vx_dodo_sdk::edf
