/*
 * Writes an EDF+C file of 16-bit signals plus one annotation signal, through a file backend that
 * writes at explicit offsets. EdfWriter gathers signals and header text until the first record;
 * write_samples then builds the header and sends it in one write with that record. Each later
 * record goes right after the last whole one and is followed by a rewrite of the record count at
 * byte 236. Every record ends in a 120-byte annotation area holding a time-keeping TAL and as many
 * queued annotations as fit whole. After a failed write, and on close, the file is cut back to
 * header plus whole records; finalize rewrites the count, then closes.
 */
#include "edf/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "utils/logging.hpp"

namespace vx_dodo_sdk::edf {
namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::edf::writer";

// Each data record ends with this many annotation bytes, declared in the header as 60 two-byte
// samples of the annotation signal.
constexpr std::size_t kAnnotationAreaBytes = 120;
constexpr std::size_t kAnnotationSamples = kAnnotationAreaBytes / 2;
constexpr std::size_t kAnnotationSignalCount = 1;
constexpr std::size_t kDescriptionMaxBytes = 40;
// The raw description limit enforced by add_annotation; the TAL keeps only its first 40 bytes.
constexpr std::size_t kDescriptionLimit = 512;
// Byte position of the 8-character "number of data records" field, written as "1" with the header
// and rewritten in place after each later record.
constexpr std::size_t kRecordCountOffset = 236;
constexpr std::string_view kAnnotationLabel = "EDF Annotations ";

// ---- numbers and text --------------------------------------------------------------------------

// Shortest decimal text that reads back as the same double, never in exponent notation.
std::string plain_decimal(double value) {
  // 400 bytes holds any double in fixed notation; the smallest subnormal needs about 326
  // characters. Examples: 0.5 gives "0.5", -5000.0 gives "-5000", 1e8 gives "100000000".
  std::array<char, 400> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

// Round to nearest, ties away from zero, saturating to int64; NaN gives 0.
std::int64_t round_saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // 9223372036854775808.0 is 2^63, the first double above the int64 range; llround on such values
  // would not be representable, so they saturate here.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // Ties go away from zero: 2.5 gives 3 and -2.5 gives -3.
  return std::llround(x);
}

// Fixed notation with trailing zeros, then a trailing point, removed.
std::string trim_fraction(std::string text) {
  // Only text with a point is trimmed, so "100" keeps its zeros. For example "12.500" becomes
  // "12.5" and "3.000" becomes "3".
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// A 100 ns count as seconds with up to seven decimals. Integer arithmetic keeps onsets exact at
// any size; below about eight years it is the same text as formatting the f64 quotient.
std::string seconds_text(std::int64_t units) {
  // The magnitude is computed in unsigned arithmetic, so INT64_MIN negates without overflow.
  const bool negative = units < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  // Example: 15000000 units gives "1.5000000", trimmed to "1.5"; -5 gives "-0.0000005".
  std::string text = fmt::format("{}{}.{:07}", negative ? "-" : "", magnitude / 10'000'000,
                                 magnitude % 10'000'000);
  return trim_fraction(std::move(text));
}

// The time-keeping onset: an integer when t is integral, else six decimals trimmed.
std::string record_onset_text(double t) {
  // The cast is taken only for integral values below 1e18, which keeps it inside int64. For
  // example, 3.0 gives "3", and 0.25 gives "0.250000", trimmed to "0.25".
  if (t == std::trunc(t) && std::fabs(t) < 1e18) return fmt::format("{}", static_cast<std::int64_t>(t));
  return trim_fraction(fmt::format("{:.6f}", t));
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Changes plain ASCII letters only, whatever the locale; every other byte passes through.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// One identification subfield: no spaces (they separate subfields), printable ASCII only, never
// empty ("X" is EDF+'s "unknown").
std::string subfield(std::string_view text) {
  // Non-ASCII code points are first turned into '_' by to_edf_ascii, then spaces and control bytes
  // too. For example, "Jo Ann" becomes "Jo_Ann" and an empty value becomes "X".
  std::string out = to_edf_ascii(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b < 32 || b > 126) c = '_';
  }
  if (out.empty()) out.push_back('X');
  return out;
}

std::string normalise_sex(std::string_view raw) {
  // Spaces and tabs are trimmed and the value is uppercased, so " female" gives "F". Any other
  // value logs its raw text and gives "X".
  const std::string value = ascii_upper(trim_spaces(raw));
  if (value.empty() || value == "X") return "X";
  if (value == "M" || value == "MALE") return "M";
  if (value == "F" || value == "FEMALE") return "F";
  VX_WARN("Sex '{}' is not M, F or X; writing X in the EDF header", raw);
  return "X";
}

constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts d-MMM-yyyy or dd-MMM-yyyy with an English month abbreviation in any case. The day is
// checked against the Gregorian month length, so "29-FEB-1900" gives "X".
std::string normalise_birthdate(std::string_view raw) {
  const std::string value = ascii_upper(trim_spaces(raw));
  if (value.empty() || value == "X") return "X";
  const auto first = value.find('-');
  const auto second = first == std::string::npos ? first : value.find('-', first + 1);
  if (second != std::string::npos) {
    const std::string_view v = value;
    const auto day_text = v.substr(0, first);
    const auto month_text = v.substr(first + 1, second - first - 1);
    const auto year_text = v.substr(second + 1);
    const auto month = std::find(kMonths.begin(), kMonths.end(), month_text);
    // The length checks keep stoi to at most four digits, so it cannot overflow.
    if (all_digits(day_text) && day_text.size() <= 2 && month != kMonths.end() && all_digits(year_text) &&
        year_text.size() == 4) {
      const int day = std::stoi(std::string(day_text));
      const int year = std::stoi(std::string(year_text));
      const int m = static_cast<int>(month - kMonths.begin()) + 1;
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const int days = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
      // The day is zero-padded on output: "1-feb-2000" becomes "01-FEB-2000".
      if (day >= 1 && day <= days) return fmt::format("{:02}-{}-{}", day, *month, year_text);
    }
  }
  VX_WARN("Birthdate '{}' is not dd-MMM-yyyy; writing X in the EDF header", raw);
  return "X";
}

// A description as it goes into a TAL: at most 40 bytes, cut where a code point begins, and no
// byte below 0x20 (0x14/0x15/0x00 would end or split the annotation in a reader).
std::string tal_description(std::string_view description) {
  // Example: 39 ASCII bytes followed by a two-byte "é" at bytes 39 and 40. Byte 40 is a
  // continuation byte, so len backs off to 39 and the split character is dropped whole.
  std::size_t len = std::min(description.size(), kDescriptionMaxBytes);
  if (len < description.size()) {
    // Back off over at most three continuation bytes to the start of the cut code point.
    std::size_t back = 0;
    // The back-off is capped at three steps because a UTF-8 code point has at most three
    // continuation bytes.
    while (len > 0 && back < 3 && (static_cast<unsigned char>(description[len]) & 0xC0) == 0x80) {
      --len;
      ++back;
    }
  }
  std::string out(description.substr(0, len));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// Copies at most width bytes and writes no terminator. Longer text is cut silently, and the rest
// of the field keeps the spaces the header was filled with.
void put_field(std::string& header, std::size_t offset, std::size_t width, std::string_view text) {
  const auto n = std::min(width, text.size());
  std::memcpy(header.data() + offset, text.data(), n);
}

// Every numeric header field used here is eight characters wide.
bool fits_field(std::string_view text) { return text.size() <= 8; }

struct Conversion {
  double bitvalue;
  double offset;
  double dmin;
  double dmax;
};

// Maps digital_max to physical_max, linearly. Example: ±5000 over -32768..32767 gives bitvalue
// 10000/65535 and offset 32767.5 - 32767 = 0.5. So 5000 maps to 32767, -5000 maps to -32768, and 0
// gives -0.5, which rounds to -1.
Conversion conversion_of(const EdfSignal& s) {
  // The denominator is formed in 32-bit integers, as readers do.
  const double bitvalue = (s.physical_max - s.physical_min) / static_cast<double>(s.digital_max - s.digital_min);
  return {bitvalue, s.physical_max / bitvalue - s.digital_max, static_cast<double>(s.digital_min),
          static_cast<double>(s.digital_max)};
}

// Physical to digital: round to nearest (ties away from zero), NaN to 0, clamped to the digital
// limits. Clamping before rounding gives the same result (the limits are integers) and keeps the
// truncation in range.
inline std::int16_t to_digital(double v, const Conversion& c) {
  double d = v / c.bitvalue - c.offset;
  // d != d holds only for NaN.
  if (d != d) d = 0.0;
  d = d < c.dmin ? c.dmin : (d > c.dmax ? c.dmax : d);
  auto t = static_cast<std::int32_t>(d);
  const double frac = d - static_cast<double>(t);
  // Truncation toward zero, then a step of one away from zero when the remainder reaches half: 2.5
  // gives 3, -2.5 gives -3, 2.4 gives 2.
  t += (frac >= 0.5) - (frac <= -0.5);
  return static_cast<std::int16_t>(t);
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------------

IoError IoError::from_errno(int code) {
  char buf[256];
  // The GNU form of strerror_r returns the text pointer, which may point to a static string
  // instead of buf, so the returned pointer is the one used.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError{code, text};
}

std::string IoError::to_string() const {
  // Code 0 marks an error that did not come from the OS, such as a zero-byte write, so no "(os
  // error 0)" is appended.
  if (code == 0) return message;
  return fmt::format("{} (os error {})", message, code);
}

// Each factory fills only the member its kind reads in to_string and debug_string: text_, io_ or
// number_.
EdfError EdfError::file_not_found(std::string what) {
  EdfError e(Kind::FileNotFound);
  e.text_ = std::move(what);
  return e;
}
EdfError EdfError::io(IoError error) {
  EdfError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}
EdfError EdfError::invalid_format(std::string what) {
  EdfError e(Kind::InvalidFormat);
  e.text_ = std::move(what);
  return e;
}
EdfError EdfError::format_error() { return EdfError(Kind::FormatError); }
EdfError EdfError::invalid_signal_index(std::size_t index) {
  EdfError e(Kind::InvalidSignalIndex);
  e.number_ = static_cast<std::int64_t>(index);
  return e;
}
EdfError EdfError::unsupported_file_type(std::string what) {
  EdfError e(Kind::UnsupportedFileType);
  e.text_ = std::move(what);
  return e;
}
EdfError EdfError::discontinuous_file() { return EdfError(Kind::DiscontinuousFile); }
EdfError EdfError::memory_error() { return EdfError(Kind::MemoryError); }
EdfError EdfError::invalid_header() { return EdfError(Kind::InvalidHeader); }
EdfError EdfError::invalid_signal_count(std::int32_t count) {
  EdfError e(Kind::InvalidSignalCount);
  e.number_ = count;
  return e;
}
EdfError EdfError::physical_min_equals_max() { return EdfError(Kind::PhysicalMinEqualsMax); }
EdfError EdfError::digital_min_equals_max() { return EdfError(Kind::DigitalMinEqualsMax); }

// The display text, which the recorder stores as a record's first error.
std::string EdfError::to_string() const {
  switch (kind_) {
    case Kind::FileNotFound: return fmt::format("File not found: {}", text_);
    case Kind::Io: return fmt::format("IO error: {}", io_.to_string());
    case Kind::InvalidFormat: return fmt::format("Invalid file format: {}", text_);
    case Kind::FormatError: return "File contains format errors";
    case Kind::InvalidSignalIndex: return fmt::format("Signal index {} out of range", static_cast<std::uint64_t>(number_));
    case Kind::UnsupportedFileType: return fmt::format("Unsupported file type: {}", text_);
    case Kind::DiscontinuousFile: return "File is discontinuous";
    case Kind::MemoryError: return "Memory allocation error";
    case Kind::InvalidHeader: return "Invalid header size";
    case Kind::InvalidSignalCount: return fmt::format("Invalid number of signals: {}", number_);
    case Kind::PhysicalMinEqualsMax: return "Physical min equals physical max";
    case Kind::DigitalMinEqualsMax: return "Digital min equals digital max";
  }
  return {};
}

// A structured form of the same error, with its string members printed quoted and escaped.
std::string EdfError::debug_string() const {
  switch (kind_) {
    case Kind::FileNotFound: return fmt::format("FileNotFound({:?})", text_);
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {:?} }})", io_.code, io_.message);
    case Kind::InvalidFormat: return fmt::format("InvalidFormat({:?})", text_);
    case Kind::FormatError: return "FormatError";
    case Kind::InvalidSignalIndex: return fmt::format("InvalidSignalIndex({})", static_cast<std::uint64_t>(number_));
    case Kind::UnsupportedFileType: return fmt::format("UnsupportedFileType({:?})", text_);
    case Kind::DiscontinuousFile: return "DiscontinuousFile";
    case Kind::MemoryError: return "MemoryError";
    case Kind::InvalidHeader: return "InvalidHeader";
    case Kind::InvalidSignalCount: return fmt::format("InvalidSignalCount({})", number_);
    case Kind::PhysicalMinEqualsMax: return "PhysicalMinEqualsMax";
    case Kind::DigitalMinEqualsMax: return "DigitalMinEqualsMax";
  }
  return {};
}

// ---- the file backend --------------------------------------------------------------------------

Expected<std::unique_ptr<EdfFileOutput>, IoError> EdfFileOutput::open(const std::string& path, EdfOpenMode mode) {
  // CreateNew adds O_EXCL, so an existing path fails with EEXIST and is left untouched; the other
  // mode truncates the file.
  const int how = mode == EdfOpenMode::CreateNew ? O_EXCL : O_TRUNC;
  int fd;
  do {
    // Interrupted opens are retried. O_CLOEXEC keeps the descriptor out of exec'd children, and
    // 0666 is still narrowed by the umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  struct stat st {};
  // Truncation and the deletion check apply only to regular files, since a pipe or device has no
  // length to cut.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return std::unique_ptr<EdfFileOutput>(new EdfFileOutput(fd, regular));
}

EdfFileOutput::~EdfFileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void, IoError> EdfFileOutput::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // A closed backend reports EBADF and never writes.
  if (fd_ < 0) return unexpected(IoError::from_errno(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite uses absolute offsets, so no shared file position is involved and the record count
    // can be rewritten in place. The loop finishes short writes and retries EINTR.
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    // A zero-byte write would otherwise loop forever, so it ends the call with an error.
    if (n == 0) return unexpected(IoError{0, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void, IoError> EdfFileOutput::truncate(std::uint64_t size) {
  if (fd_ < 0) return unexpected(IoError::from_errno(EBADF));
  // Non-regular outputs report success without doing anything.
  if (!regular_) return {};
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return unexpected(IoError::from_errno(errno));
  }
  return {};
}

// A link count of zero means the file's name was removed while it was open. Writes still succeed,
// but into a file with no name.
bool EdfFileOutput::deleted() const {
  if (fd_ < 0 || !regular_) return false;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

Expected<void, IoError> EdfFileOutput::close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before close, so the destructor never closes this descriptor again. EINTR is
  // treated as success.
  const int fd = std::exchange(fd_, -1);
  // The descriptor is gone even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return unexpected(IoError::from_errno(errno));
  return {};
}

// ---- text --------------------------------------------------------------------------------------

std::string to_edf_ascii(std::string_view text) {
  // Example: "Zoë" (Z, o, 0xC3, 0xAB) becomes "Zo_". A lone 0xAB counts as a one-byte code point,
  // and a sequence cut short at the end of the text becomes a single '_'.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // One '_' per code point; a malformed byte counts as one code point of its own.
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t k = 1;
    while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
    out.push_back('_');
    i += k;
  }
  return out;
}

// ---- the writer --------------------------------------------------------------------------------

Expected<EdfWriter, EdfError> EdfWriter::create(const std::string& path, EdfOpenMode mode) {
  auto output = EdfFileOutput::open(path, mode);
  // Any open failure, whatever its errno, is reported as FileNotFound with the text "<path>: <os
  // message> (os error n)".
  if (!output) return unexpected(EdfError::file_not_found(fmt::format("{}: {}", path, output.error().to_string())));
  return EdfWriter(std::move(*output));
}

EdfWriter::EdfWriter(std::unique_ptr<EdfOutput> output) : output_(std::move(output)) {}
EdfWriter::EdfWriter(EdfWriter&&) noexcept = default;
// The current output is closed first, which trims it to its whole records and warns about its
// unsent annotations. Then every member is taken over; the moved-out output_ leaves other with
// nothing to close.
EdfWriter& EdfWriter::operator=(EdfWriter&& other) noexcept {
  if (this != &other) {
    if (output_) (void)close_output();
    output_ = std::move(other.output_);
    signals_ = std::move(other.signals_);
    patient_code_ = std::move(other.patient_code_);
    sex_ = std::move(other.sex_);
    birthdate_ = std::move(other.birthdate_);
    patient_name_ = std::move(other.patient_name_);
    patient_additional_ = std::move(other.patient_additional_);
    admin_code_ = std::move(other.admin_code_);
    technician_ = std::move(other.technician_);
    device_ = std::move(other.device_);
    pending_ = std::move(other.pending_);
    record_duration_ = other.record_duration_;
    records_written_ = other.records_written_;
    annotations_written_ = other.annotations_written_;
    record_ = std::move(other.record_);
  }
  return *this;
}

EdfWriter::~EdfWriter() {
  // Trims and closes, ignoring errors; the record count is not rewritten here.
  if (output_) (void)close_output();
}

std::size_t EdfWriter::header_size() const {
  // 256 fixed bytes plus 256 per signal, counting the annotation signal: 32 signals give 256 + 256
  // × 33 = 8704.
  return 256 + 256 * (signals_.size() + kAnnotationSignalCount);
}

std::size_t EdfWriter::record_size() const {
  // Two bytes per sample plus the 120-byte annotation area. For example, 32 signals of 250 samples
  // give 16000 + 120 = 16120 bytes.
  std::size_t bytes = kAnnotationSignalCount * kAnnotationAreaBytes;
  for (const auto& s : signals_) bytes += 2 * static_cast<std::size_t>(s.samples_per_record);
  return bytes;
}

std::uint64_t EdfWriter::complete_size() const {
  // The length covered by the header and the whole records written, used both as the next record's
  // offset and as the truncation length.
  return header_written() ? header_size() + records_written_ * record_size() : 0;
}

Expected<void, EdfError> EdfWriter::add_signal(const EdfSignal& signal) {
  // The header layout is fixed once the first record is out, so signals can no longer change.
  if (header_written()) return unexpected(EdfError::invalid_format("Cannot add signal after writing header"));
  if (signal.physical_max == signal.physical_min) return unexpected(EdfError::physical_min_equals_max());
  if (signal.digital_max == signal.digital_min) return unexpected(EdfError::digital_min_equals_max());
  // Every number must fit its 8-character header field as written, and the samples are 16-bit.
  const std::pair<const char*, double> physical[] = {{"Physical minimum", signal.physical_min},
                                                     {"Physical maximum", signal.physical_max}};
  for (const auto& [name, value] : physical) {
    if (!std::isfinite(value)) return unexpected(EdfError::invalid_format(fmt::format("{} must be a finite number", name)));
    const auto text = plain_decimal(value);
    // Checks the text as it will be written: 100000000 gives 9 characters and is refused, and so
    // is -0.000001.
    if (!fits_field(text))
      return unexpected(EdfError::invalid_format(fmt::format("{} {} does not fit in 8 characters", name, text)));
  }
  const std::pair<const char*, std::int32_t> digital[] = {{"Digital minimum", signal.digital_min},
                                                          {"Digital maximum", signal.digital_max}};
  for (const auto& [name, value] : digital) {
    if (value < -32768 || value > 32767)
      return unexpected(EdfError::invalid_format(fmt::format("{} {} is outside -32768..32767", name, value)));
  }
  // The count must be positive and fit eight digits; a non-positive count would also make the
  // record size wrong.
  if (signal.samples_per_record <= 0)
    return unexpected(EdfError::invalid_format(
        fmt::format("Samples per record must be positive, got {}", signal.samples_per_record)));
  if (!fits_field(fmt::format("{}", signal.samples_per_record)))
    return unexpected(EdfError::invalid_format(
        fmt::format("Samples per record {} does not fit in 8 characters", signal.samples_per_record)));
  signals_.push_back(signal);
  return {};
}

// The setters store sanitised text; build_header runs only with the first record, so values set
// afterwards never reach the file.
void EdfWriter::set_patient_code(std::string_view code) { patient_code_ = subfield(code); }
void EdfWriter::set_sex(std::string_view sex) { sex_ = normalise_sex(sex); }
void EdfWriter::set_birthdate(std::string_view birthdate) { birthdate_ = normalise_birthdate(birthdate); }
void EdfWriter::set_patient_name(std::string_view name) { patient_name_ = subfield(name); }
void EdfWriter::set_patient_additional(std::string_view additional) { patient_additional_ = subfield(additional); }
void EdfWriter::set_admin_code(std::string_view code) { admin_code_ = subfield(code); }
void EdfWriter::set_technician(std::string_view technician) { technician_ = subfield(technician); }
void EdfWriter::set_device(std::string_view device) { device_ = subfield(device); }

Expected<void, EdfError> EdfWriter::add_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                                   std::string_view description) {
  // NaN passes the negative test but fails the finite one, so every non-number is refused.
  if (onset_seconds < 0) return unexpected(EdfError::invalid_format("Annotation onset cannot be negative"));
  if (!std::isfinite(onset_seconds))
    return unexpected(EdfError::invalid_format("Annotation onset must be a finite number"));
  if (duration_seconds) {
    if (*duration_seconds < 0) return unexpected(EdfError::invalid_format("Annotation duration cannot be negative"));
    if (!std::isfinite(*duration_seconds))
      return unexpected(EdfError::invalid_format("Annotation duration must be a finite number"));
  }
  if (description.empty()) return unexpected(EdfError::invalid_format("Annotation description cannot be empty"));
  if (description.size() > kDescriptionLimit)
    return unexpected(EdfError::invalid_format("Annotation description too long (max 512 characters)"));
  // Times are kept as rounded 100 ns counts: an onset of 1.23456789 s becomes 12345679, written as
  // "1.2345679". A missing duration is stored as -1; a duration of 0 is kept and written.
  pending_.push_back(EdfAnnotation{std::string(description), round_saturating_i64(onset_seconds * 1e7),
                                   duration_seconds ? round_saturating_i64(*duration_seconds * 1e7) : -1});
  return {};
}

std::string EdfWriter::build_header() const {
  const std::size_t ns = signals_.size() + kAnnotationSignalCount;
  // Space-filled, so each field shorter than its width ends up space-padded.
  std::string h(header_size(), ' ');
  put_field(h, 0, 8, "0");
  put_field(h, 8, 80,
            fmt::format("{} {} {} {} {}", patient_code_, sex_, birthdate_, patient_name_, patient_additional_));
  // The start date stays unknown ("X") since the header's date is a fixed anonymised one.
  put_field(h, 88, 80, fmt::format("Startdate X {} {} {}", admin_code_, technician_, device_));
  put_field(h, 168, 8, "01.01.85");
  put_field(h, 176, 8, "00.00.00");
  put_field(h, 184, 8, fmt::format("{}", header_size()));
  put_field(h, 192, 44, "EDF+C");
  // The header only ever goes out with the first record, so "1" is already true when it lands.
  put_field(h, kRecordCountOffset, 8, "1");
  // The record duration is in 100 ns units: 10000000 gives "1".
  put_field(h, 244, 8, plain_decimal(static_cast<double>(record_duration_) / 1e7));
  // The signal count includes the annotation signal.
  put_field(h, 252, 4, fmt::format("{}", ns));

  // The annotation signal's 60 samples give the 120-byte area. Its label fills the 16-character
  // field exactly.
  EdfSignal annotation;
  annotation.label = std::string(kAnnotationLabel);
  annotation.physical_max = 1.0;
  annotation.physical_min = -1.0;
  annotation.digital_max = 32767;
  annotation.digital_min = -32768;
  annotation.samples_per_record = static_cast<std::int32_t>(kAnnotationSamples);
  std::vector<const EdfSignal*> all;
  for (const auto& s : signals_) all.push_back(&s);
  for (std::size_t a = 0; a < kAnnotationSignalCount; ++a) all.push_back(&annotation);

  // The signal part is laid out field by field: all labels, then all transducers, and so on. With
  // 33 signals the labels take bytes 256 to 783, and the transducers start at 784.
  std::size_t base = 256;
  auto field = [&](std::size_t width, auto&& content) {
    for (std::size_t j = 0; j < ns; ++j) put_field(h, base + j * width, width, content(*all[j]));
    base += ns * width;
  };
  field(16, [](const EdfSignal& s) { return s.label; });
  field(80, [](const EdfSignal& s) { return s.transducer; });
  field(8, [](const EdfSignal& s) { return s.physical_dimension; });
  field(8, [](const EdfSignal& s) { return plain_decimal(s.physical_min); });
  field(8, [](const EdfSignal& s) { return plain_decimal(s.physical_max); });
  field(8, [](const EdfSignal& s) { return fmt::format("{}", s.digital_min); });
  field(8, [](const EdfSignal& s) { return fmt::format("{}", s.digital_max); });
  field(80, [](const EdfSignal& s) { return s.prefilter; });
  field(8, [](const EdfSignal& s) { return fmt::format("{}", s.samples_per_record); });
  field(32, [](const EdfSignal&) { return std::string(); });
  return h;
}

// Appends this record's 120-byte annotation area: the time-keeping TAL, then as many pending
// annotations, in order, as fit whole. `taken` receives how many went in; they are released only
// once the record is on disk.
void EdfWriter::append_annotation_area(std::vector<std::uint8_t>& out, std::size_t& taken) {
  const std::size_t start = out.size();
  // Zero-filled, so the bytes after the last TAL read as padding.
  out.resize(start + kAnnotationAreaBytes, 0);
  std::uint8_t* area = out.data() + start;
  std::size_t pos = 0;
  auto put = [&](std::string_view bytes) {
    std::memcpy(area + pos, bytes.data(), bytes.size());
    pos += bytes.size();
  };
  auto put_byte = [&](std::uint8_t b) { area[pos++] = b; };

  const std::uint64_t r = records_written_;
  // Computed before records_written_ advances, so this is the onset of the record being built.
  // With a duration of 1 s, record 3 gets "+3".
  const double t = static_cast<double>(r) * (static_cast<double>(record_duration_) / 1e7);
  put_byte('+');
  put(record_onset_text(t));
  put_byte(0x14);
  put_byte(0x14);
  put_byte(0x00);

  const std::uint64_t w = annotations_written_;
  const std::uint64_t total = w + pending_.size();
  if (!pending_.empty())
    VX_DEBUG("TAL generation: record={}, channel={}, annotations={}, written_idx={}, pending={}", r, 0, total, w,
             pending_.size());

  taken = 0;
  for (const auto& a : pending_) {
    const std::string onset = seconds_text(a.onset);
    const std::string duration = a.duration >= 0 ? seconds_text(a.duration) : std::string();
    const std::string text = tal_description(a.description);
    // Bytes: '+', the onset, 0x15 plus the duration if present, 0x14, the text, then 0x14 0x00. An
    // onset of 12.5 s with "Blink" needs 1 + 4 + 1 + 5 + 2 = 13 bytes.
    const std::size_t need =
        1 + onset.size() + (a.duration >= 0 ? 1 + duration.size() : 0) + 1 + text.size() + 2;
    // Stops at the first annotation that does not fit, keeping order; it and those after it wait
    // for later records.
    if (pos + need > kAnnotationAreaBytes) break;
    put_byte('+');
    put(onset);
    if (a.duration >= 0) {
      put_byte(0x15);
      put(duration);
    }
    put_byte(0x14);
    put(text);
    put_byte(0x14);
    put_byte(0x00);
    ++taken;
  }
  if (taken > 0)
    VX_DEBUG("TAL written: record={}, annotations_written={}, new_written_index={}", r, taken, w + taken);
}

Expected<void, EdfError> EdfWriter::write_record_count() {
  std::array<std::uint8_t, 8> field;
  // Space-padded, so 12 is written as "12" followed by six spaces. Only these eight bytes are
  // rewritten.
  field.fill(' ');
  const auto text = fmt::format("{}", records_written_);
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
  auto res = output_->write_at(kRecordCountOffset, field);
  if (!res) return unexpected(EdfError::io(std::move(res.error())));
  return {};
}

Expected<void, EdfError> EdfWriter::write_samples(std::span<const std::vector<double>> samples) {
  // Every shape check runs before anything is written, so a refused call leaves the file and the
  // pending annotations unchanged.
  if (samples.size() != signals_.size()) {
    VX_DEBUG("Writing samples: {} signals, {} samples per signal", signals_.size(), samples.size());
    return unexpected(EdfError::invalid_format("Sample count must match signal count"));
  }
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    if (samples[i].size() != static_cast<std::size_t>(signals_[i].samples_per_record))
      return unexpected(EdfError::invalid_format(fmt::format("Signal {} expected {} samples per record, got {}", i,
                                                             signals_[i].samples_per_record, samples[i].size())));
  }
  // A writer whose output was closed or moved away reports EBADF.
  if (!output_) return unexpected(EdfError::io(IoError::from_errno(EBADF)));

  // The byte buffer is reused for every record; only the first call puts the header in front of
  // the data.
  record_.clear();
  const bool with_header = !header_written();
  if (with_header) {
    VX_DEBUG("Header size: {} bytes, nr_annot_chns: {}, signals.len()={}", header_size(), kAnnotationSignalCount,
             signals_.size());
    const std::string header = build_header();
    record_.assign(header.begin(), header.end());
  }
  const std::size_t data_start = record_.size();
  // Sized for the sample bytes only; the annotation area is appended after them.
  record_.resize(data_start + record_size() - kAnnotationSignalCount * kAnnotationAreaBytes);
  std::uint8_t* out = record_.data() + data_start;
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const Conversion c = conversion_of(signals_[i]);
    for (const double v : samples[i]) {
      // Each sample is a 16-bit two's-complement value stored low byte first.
      const auto d = static_cast<std::uint16_t>(to_digital(v, c));
      *out++ = static_cast<std::uint8_t>(d & 0xFF);
      *out++ = static_cast<std::uint8_t>(d >> 8);
    }
  }
  std::size_t taken = 0;
  append_annotation_area(record_, taken);

  // The first record goes out together with the header (whose count already reads "1"), so a
  // failure there leaves nothing that claims to be a record.
  const std::uint64_t offset = complete_size();
  // complete_size is 0 before the first record, so header and record start at byte 0; later
  // records land right after the last whole one.
  if (auto res = output_->write_at(offset, record_); !res) {
    // Cut the partial record off at once (best effort), so that the file stays readable even
    // if the process ends before the next record or close.
    (void)output_->truncate(complete_size());
    return unexpected(EdfError::io(std::move(res.error())));
  }
  // The counters move only after a successful write. A failed record's annotations stay pending
  // and go out with the next one.
  ++records_written_;
  annotations_written_ += taken;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  // The record is on disk and counted from here on: a failed count update is reported, and the
  // next record or finalize writes the count again.
  if (!with_header) return write_record_count();
  return {};
}

Expected<void, EdfError> EdfWriter::close_output() {
  // The output is moved out, so the writer has none afterwards and later writes get EBADF.
  auto output = std::move(output_);
  // Annotations go out with the data records; those added after the last one have nowhere to go.
  if (!pending_.empty())
    VX_WARN("{} EDF annotation(s) not written: no data record followed them", pending_.size());
  Expected<void, EdfError> result;
  auto keep_first = [&](Expected<void, IoError> res) {
    // Only the first failure is kept, and close still runs after a failed truncate.
    if (!res && result) result = unexpected(EdfError::io(std::move(res.error())));
  };
  // Whatever a failed write left past the last whole record is cut off, so the file is exactly
  // header + records (or empty when no record was completed).
  keep_first(output->truncate(complete_size()));
  keep_first(output->close());
  return result;
}

// Takes the writer by value, so it is consumed; its destructor then finds no output to close.
Expected<void, EdfError> EdfWriter::finalize(EdfWriter writer) {
  if (!writer.output_) return unexpected(EdfError::io(IoError::from_errno(EBADF)));
  Expected<void, EdfError> result;
  // One record needs no rewrite because the header already says "1". With none, close_output
  // truncates the file to zero bytes.
  if (writer.records_written_ > 1) result = writer.write_record_count();
  auto closed = writer.close_output();
  // A failed count rewrite wins over a close error.
  if (result && !closed) result = std::move(closed);
  return result;
}

}  // namespace vx_dodo_sdk::edf
