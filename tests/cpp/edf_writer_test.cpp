/*
 * Tests a writer that produces EDF+ files: the header field layout, how patient identification is
 * cleaned, the conversion of physical samples to 16-bit values, annotation TALs and how they spill
 * over into later records, the record count, and how errors are reported. The fixture gives each
 * test a fresh temporary directory and helpers that build 32-channel writers and cut a record's
 * annotation area out of the file bytes. Some tests read the output back with EDFlib to check that
 * an independent reader accepts it. An EdfOutput wrapper injects I/O failures, either part way
 * through a record write or on the 8-byte count update, to check that the file on disk stays
 * readable after a failure.
 */
#include "edf/writer.hpp"

#include <edflib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace {

using vx_dodo_sdk::Expected;
using vx_dodo_sdk::unexpected;
using vx_dodo_sdk::edf::EdfError;
using vx_dodo_sdk::edf::EdfFileOutput;
using vx_dodo_sdk::edf::EdfOutput;
using vx_dodo_sdk::edf::EdfSignal;
using vx_dodo_sdk::edf::EdfWriter;
using vx_dodo_sdk::edf::IoError;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Log target under which the writer's messages are captured; the tests filter captured warnings by
// this target and a level.
constexpr std::string_view kWriterTarget = "vx_dodo_sdk::edf::writer";
// Labels in the order the signals are added; eeg_writer takes the first n, so signal 0 is "EEG P8"
// and signal 31 is "EEG Fz", which the header and EDFlib checks expect.
const char* const kLabels[32] = {
    "EEG P8",  "EEG P7",  "EEG T8",  "EEG T7",  "EEG F8",   "EEG F7",  "EEG O2",   "EEG O1",
    "EEG P4",  "EEG P3",  "EEG C4",  "EEG C3",  "EEG F4",   "EEG F3",  "EEG Fp2",  "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO",   "EEG Pz",  "EEG Cz",   "EEG Fz"};

EdfSignal eeg_signal(const std::string& label, int s) {
  return EdfSignal{label, "uV", "HP:0.16Hz", "Active dry electrode", 5000.0, -5000.0, 32767, -32768, s};
}

// Reads the whole file as raw bytes so that tests can compare exact offsets, including NUL
// padding.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own directory from mkdtemp, and TearDown removes it with everything inside.
class EdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the array in place, so tmpl holds the real directory
    // name afterwards.
    char tmpl[] = "/tmp/vx_edf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With no argument this names the file that the eeg_writer(int, int) overload creates, so tests
  // can re-read the writer's output with path().
  std::string path(const std::string& name = "test.edf") const { return (dir_ / name).string(); }

  // A writer with the recording's 32 signals (or the first `n` of them) at s samples per record.
  static EdfWriter eeg_writer(EdfWriter writer, int s, int n = 32) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that
    // return void.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(writer.add_signal(eeg_signal(kLabels[i], s)));
    return writer;
  }
  // Creates the writer at the fixture's default path before adding the signals.
  EdfWriter eeg_writer(int s, int n = 32) {
    auto created = EdfWriter::create(path());
    EXPECT_TRUE(created) << created.error().to_string();
    return eeg_writer(std::move(*created), s, n);
  }

  // Builds one record in the shape write_samples takes: an outer vector with one entry per signal,
  // each holding s samples that all equal value.
  static std::vector<std::vector<double>> record(int n, int s, double value) {
    return std::vector<std::vector<double>>(n, std::vector<double>(s, value));
  }

  // The 120-byte annotation area of record r in a file of 32+1 signals at s samples per record.
  static std::string area(const std::string& file, int s, int r, int n = 32) {
    // One 256-byte block plus 256 bytes per signal, counting the annotation signal, so one data
    // signal gives 768 bytes and 32 give 8704.
    const std::size_t header = 256 + 256 * (n + 1);
    // Two bytes per data sample plus the annotation signal's 120 bytes; for n = 1 and s = 1 a
    // record is 122 bytes.
    const std::size_t size = 2 * n * s + 120;
    // The annotation area is the last 120 bytes of a record. Example: n = 1, s = 1, r = 1 gives
    // 768 + 122 + 122 − 120 = 892.
    return file.substr(header + r * size + size - 120, 120);
  }

  fs::path dir_;
};

// A TAL as bytes followed by the zero fill of a 120-byte area.
std::string padded(std::string tals) {
  // The writer fills the unused part of an annotation area with NUL bytes, so the expected area is
  // the TAL bytes extended with zeros to 120.
  tals.resize(120, '\0');
  return tals;
}

// ---- header --------------------------------------------------------------------------------------

TEST_F(EdfTest, HeaderFieldsSitAtTheirOffsets) {
  // All 32 signals at 250 samples per record give a record of 64 × 250 + 120 = 16120 bytes.
  auto w = eeg_writer(250);
  w.set_patient_code("P001");
  w.set_sex("M");
  w.set_birthdate("01-JAN-1990");
  w.set_patient_name("TestPatient");
  ASSERT_TRUE(w.write_samples(record(32, 250, 0.0)));
  ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
  const std::string f = slurp(path());
  // The header is only checked once one record exists, because a file with no records stays empty
  // (see FinalizeWithZeroOneAndThreeRecords).
  ASSERT_EQ(f.size(), 8704u + 16120u);

  // ns = 33: field k of signal j lies at 256 + 33 * (widths before k) + j * width(k).
  struct Field {
    std::size_t offset, width;
    std::string text;
  };
  // Offsets follow the 33-signal layout. Labels take 33 × 16 = 528 bytes, so transducers start at
  // 784; transducers take 2640, so dimensions start at 3424; each 8-byte field then adds 264. The
  // annotation signal (index 32) has physical range −1..1 and 60 samples, which is its 120 bytes.
  const Field fields[] = {
      {0, 8, "0"},
      {8, 80, "P001 M 01-JAN-1990 TestPatient X"},
      {88, 80, "Startdate X X X X"},
      {168, 8, "01.01.85"},
      {176, 8, "00.00.00"},
      {184, 8, "8704"},
      {192, 44, "EDF+C"},
      {236, 8, "1"},
      {244, 8, "1"},
      {252, 4, "33"},
      {256, 16, "EEG P8"},                         // label, first signal
      {256 + 31 * 16, 16, "EEG Fz"},               // label, last data signal
      {256 + 32 * 16, 16, "EDF Annotations "},     // label, annotation signal
      {784, 80, "Active dry electrode"},           // transducer
      {784 + 32 * 80, 80, ""},
      {3424, 8, "uV"},                             // physical dimension
      {3424 + 32 * 8, 8, ""},
      {3688, 8, "-5000"},                          // physical minimum
      {3688 + 32 * 8, 8, "-1"},
      {3952, 8, "5000"},                           // physical maximum
      {3952 + 32 * 8, 8, "1"},
      {4216, 8, "-32768"},                         // digital minimum
      {4216 + 32 * 8, 8, "-32768"},
      {4480, 8, "32767"},                          // digital maximum
      {4480 + 32 * 8, 8, "32767"},
      {4744, 80, "HP:0.16Hz"},                     // prefiltering
      {4744 + 32 * 80, 80, ""},
      {7384, 8, "250"},                            // samples per record
      {7384 + 32 * 8, 8, "60"},
      {7648, 33 * 32, ""},                         // reserved
  };
  // Header text fields are left-aligned and padded with spaces, so each expectation is padded to
  // the field width before the compare.
  for (const auto& field : fields) {
    std::string expected = field.text;
    expected.resize(field.width, ' ');
    EXPECT_EQ(f.substr(field.offset, field.width), expected) << "offset " << field.offset;
  }
  // Every header byte, reserved area included, must be printable ASCII.
  for (std::size_t i = 0; i < 8704; ++i) {
    ASSERT_TRUE(f[i] >= 32 && f[i] <= 126) << "non-printable header byte at " << i;
  }
}

// Each case gives the setter inputs, the expected 80-byte patient field and the number of warnings
// logged for it.
TEST_F(EdfTest, IdentificationSubfieldsFollowEdfPlus) {
  struct Case {
    const char *code, *sex, *birthdate, *name;
    std::string patient;
    int warnings;
  };
  // Spaces and control characters become '_', and each byte of a multi-byte UTF-8 character also
  // becomes '_' (é is two bytes, hence "Jos__Smith"). Sex is trimmed and upper-cased, date fields
  // are zero-padded and upper-cased, empty fields become X, and unusable sex or birthdate values
  // become X.
  const Case cases[] = {
      {"P001", "M", "01-JAN-1990", "TestPatient", "P001 M 01-JAN-1990 TestPatient X", 0},
      {"P 001", "m", "1-jan-1990", "José Smith", "P_001 M 01-JAN-1990 Jos__Smith X", 0},
      {"", " female ", "29-Feb-2000", "", "X F 29-FEB-2000 X X", 0},
      {"a\tb\x7f", "x", "x", "Ann", "a_b_ X X Ann X", 0},
      {"P1", "unknown", "1990-01-01", "N", "P1 X X N X", 2},
      {"P1", "F", "31-FEB-1990", "N", "P1 F X N X", 1},
      {"P1", "F", "01-JANUARY-1990", "N", "P1 F X N X", 1},
  };
  // The writer is rebuilt at the same path for every case, so each iteration reads only its own
  // output.
  for (const auto& c : cases) {
    // The capture scope is created inside the loop, so each case counts only its own warnings.
    vx_dodo_sdk::log::CaptureScope capture;
    auto created = EdfWriter::create(path());
    ASSERT_TRUE(created);
    auto w = eeg_writer(std::move(*created), 1, 1);
    w.set_patient_code(c.code);
    w.set_sex(c.sex);
    w.set_birthdate(c.birthdate);
    w.set_patient_name(c.name);
    ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
    ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
    std::string expected = c.patient;
    expected.resize(80, ' ');
    // The patient field is bytes 8..87 and ends with the "X" of the unused subfield.
    EXPECT_EQ(slurp(path()).substr(8, 80), expected) << c.patient;
    // A lowercase "x" for sex or birthdate is accepted silently. "unknown" sex, a non-existent
    // date (31-FEB) and a month name that is not three letters each cost exactly one warning.
    EXPECT_EQ(static_cast<int>(capture.messages(kWriterTarget, vx_dodo_sdk::log::Level::Warn).size()), c.warnings) << c.patient;
  }
  {
    // No record is written here, so these warnings must come from the setters themselves, not from
    // writing the header.
    vx_dodo_sdk::log::CaptureScope capture;
    auto created = EdfWriter::create(path());
    ASSERT_TRUE(created);
    created->set_sex("unknown");
    created->set_birthdate("1990-01-01");
    // Checks the exact warning texts and their order, sex first then birthdate, matching the order
    // of the setter calls.
    EXPECT_EQ(capture.messages(kWriterTarget, vx_dodo_sdk::log::Level::Warn),
              (std::vector<std::string>{"Sex 'unknown' is not M, F or X; writing X in the EDF header",
                                        "Birthdate '1990-01-01' is not dd-MMM-yyyy; writing X in the EDF header"}));
  }
}

// ---- records -------------------------------------------------------------------------------------

TEST_F(EdfTest, RecordIs64sPlus120Bytes) {
  // s = 1, 250 and 2000 give records of 184, 16120 and 128120 bytes.
  for (int s : {1, 250, 2000}) {
    auto w = eeg_writer(s);
    // 32 signals × 2 bytes × s samples, plus the 120-byte annotation area.
    EXPECT_EQ(w.record_size(), 64u * s + 120);
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(w.write_samples(record(32, s, 1.0)));
    ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
    // Three records follow the 8704-byte header, with no trailing bytes after finalize.
    EXPECT_EQ(fs::file_size(path()), 8704u + 3 * (64u * s + 120)) << s;
  }
}

// Writes one record for a single signal and decodes the stored 16-bit little-endian values to
// check rounding, clamping and NaN handling.
TEST_F(EdfTest, PhysicalToDigitalConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    EdfSignal signal;
    std::vector<std::pair<double, int>> values;
  };
  // The mapping is linear from physical min/max onto digital min/max. For the EEG signal, 1.0 lies
  // 5001 units above −5000; 5001 × 65535/10000 = 32774.05, minus 32768 gives 6.05, which rounds to
  // 6. Out-of-range values and ±infinity clamp to 32767 or −32768.
  const Case cases[] = {
      {eeg_signal("EEG", 1),
       {{5000.0, 32767}, {-5000.0, -32768}, {0.0, 0}, {1.0, 6}, {-1.0, -7}, {100.0, 655}, {5000.5, 32767},
        {1e9, 32767}, {-6000.0, -32768}, {nan, 0}, {inf, 32767}, {-inf, -32768}}},
      // One unit per step: ties round away from zero, results clamp to the digital limits.
      {EdfSignal{"X", "", "", "", 10.0, -10.0, 10, -10, 1},
       {{2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.5, -1}, {0.5, 1}, {11.0, 10}, {-11.0, -10}}},
      // NaN gives 0 before the clamp, so it lands on the nearest digital limit.
      {EdfSignal{"Y", "", "", "", 100.0, 1.0, 200, 100, 1}, {{nan, 100}, {1.0, 100}, {100.0, 200}}},
  };
  // Samples per record is set to the number of test values, so every value fits into one record.
  for (const auto& c : cases) {
    const int s = static_cast<int>(c.values.size());
    auto created = EdfWriter::create(path());
    ASSERT_TRUE(created);
    EdfSignal signal = c.signal;
    signal.samples_per_record = s;
    ASSERT_TRUE(created->add_signal(signal));
    std::vector<std::vector<double>> rec(1);
    // Only the physical inputs go into the record; the expected digital values stay in c.values
    // for the check below.
    for (const auto& [v, d] : c.values) rec[0].push_back(v);
    ASSERT_TRUE(created->write_samples(rec));
    ASSERT_TRUE(EdfWriter::finalize(std::move(*created)));
    const std::string f = slurp(path());
    for (int i = 0; i < s; ++i) {
      // With one data signal and the annotation signal the header is 256 + 2 × 256 = 768 bytes, so
      // sample i starts at 768 + 2i.
      const auto lo = static_cast<unsigned char>(f[768 + 2 * i]);
      const auto hi = static_cast<unsigned char>(f[768 + 2 * i + 1]);
      // The byte pair is read back as a signed two's-complement value, so negative digital values
      // compare correctly.
      EXPECT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), c.values[i].second)
          << c.signal.label << " value " << c.values[i].first;
    }
  }
}

// ---- annotations ---------------------------------------------------------------------------------

TEST_F(EdfTest, TimeKeepingAndUserTals) {
  // A 100-byte description checks that descriptions are cut to 40 bytes.
  const std::string d100(100, 'd');
  // "a" followed by 30 two-byte é characters: 61 bytes in all, with each é starting at an odd
  // offset.
  const std::string utf8_cut = "a" + [] { std::string s; for (int i = 0; i < 30; ++i) s += "é"; return s; }();
  struct Case {
    double onset;
    std::optional<double> duration;
    std::string description;
    std::string tal;  // after the time-keeping TAL of record 0
  };
  // A TAL is "+onset", then 0x15 and the duration if one is given, then 0x14, the description,
  // 0x14 and NUL. Onsets use at most seven decimals (1.23456789 becomes 1.2345679) and drop
  // trailing zeros (0.0 becomes "+0").
  const Case cases[] = {
      {12.5, std::nullopt, "stim", "+12.5\x14stim\x14\0"s},
      {12.5, 2.0, "stim", "+12.5\x15" "2\x14stim\x14\0"s},
      {10.2, 2.5, "task_block", "+10.2\x15" "2.5\x14task_block\x14\0"s},
      {0.0, 0.0, "zero", "+0\x15" "0\x14zero\x14\0"s},
      {1.23456789, std::nullopt, "r", "+1.2345679\x14r\x14\0"s},
      {3.0, std::nullopt, d100, "+3\x14" + d100.substr(0, 40) + "\x14\0"s},
      // Cut where a code point begins (39 bytes), never inside one.
      {4.0, std::nullopt, utf8_cut, "+4\x14" + utf8_cut.substr(0, 39) + "\x14\0"s},
      // Bytes that would end or split the TAL become spaces.
      {5.0, std::nullopt, "a\x14" "b\x15" "c\x00" "d\n"s, "+5\x14" "a b c d \x14\0"s},
  };
  // Two records are written so the second area shows that the user TAL appears only once, in
  // record 0.
  for (const auto& c : cases) {
    auto w = eeg_writer(1, 1);
    ASSERT_TRUE(w.add_annotation(c.onset, c.duration, c.description));
    ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
    ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
    ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
    const std::string f = slurp(path());
    // Every area starts with the time-keeping TAL "+r" 0x14 0x14 NUL, where r is the record's
    // start in seconds; records here last one second.
    EXPECT_EQ(area(f, 1, 0, 1), padded("+0\x14\x14\0"s + c.tal)) << c.description;
    // Record 1 holds only its time-keeping TAL; "+1" shows the one-second record duration.
    EXPECT_EQ(area(f, 1, 1, 1), padded("+1\x14\x14\0"s)) << c.description;
  }
}

// Five 47-byte TALs do not fit one area, so they are spread over the next records in the order
// they were added.
TEST_F(EdfTest, AnnotationsThatDoNotFitWaitForTheNextRecords) {
  vx_dodo_sdk::log::CaptureScope capture;
  auto w = eeg_writer(1, 1);
  std::string tal[5];
  for (int i = 0; i < 5; ++i) {
    const std::string description(40, static_cast<char>('A' + i));
    // Each TAL is "+0.N" (4 bytes), 0x14, 40 bytes of description, 0x14 and NUL: 47 bytes.
    const double onset = 0.1 + 0.1 * i;  // "0.1" .. "0.5": three characters each
    ASSERT_TRUE(w.add_annotation(onset, std::nullopt, description));
    // "\0"s is a std::string literal, so the NUL byte stays part of the expected TAL instead of
    // ending a C string.
    tal[i] = "+0." + std::to_string(i + 1) + "\x14" + description + "\x14\0"s;
  }
  // Four records are enough to drain all five annotations; the fourth area checks that nothing is
  // written twice.
  for (int r = 0; r < 4; ++r) ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
  // Once every annotation has been placed in a record, nothing is left pending.
  EXPECT_EQ(w.pending_annotations(), 0u);
  ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
  const std::string f = slurp(path());
  // 5 + 47 + 47 bytes: a third 47-byte TAL would pass the end of the 120-byte area.
  EXPECT_EQ(area(f, 1, 0, 1), padded("+0\x14\x14\0"s + tal[0] + tal[1]));
  // Record 1 also starts with a 5-byte time-keeping TAL, so it again takes two 47-byte TALs (99
  // bytes) and leaves the fifth for record 2.
  EXPECT_EQ(area(f, 1, 1, 1), padded("+1\x14\x14\0"s + tal[2] + tal[3]));
  // Annotations keep their own onsets (0.3 to 0.5 s) even when they are stored in records that
  // start at 1 s and 2 s.
  EXPECT_EQ(area(f, 1, 2, 1), padded("+2\x14\x14\0"s + tal[4]));
  EXPECT_EQ(area(f, 1, 3, 1), padded("+3\x14\x14\0"s));
  // Debug messages trace the split: written_idx counts annotations already placed, and it goes
  // from 0 to 2 after record 0 and to 5 after record 2.
  EXPECT_TRUE(capture.contains("TAL generation: record=0, channel=0, annotations=5, written_idx=0, pending=5"));
  EXPECT_TRUE(capture.contains("TAL written: record=0, annotations_written=2, new_written_index=2"));
  EXPECT_TRUE(capture.contains("TAL written: record=2, annotations_written=1, new_written_index=5"));
}

// An annotation added after three records is placed in the next record, keeping its own onset of
// 100 s rather than taking that record's start.
TEST_F(EdfTest, LateAnnotationKeepsItsOwnOnset) {
  auto w = eeg_writer(1, 1);
  for (int r = 0; r < 3; ++r) ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
  ASSERT_TRUE(w.add_annotation(100.0, std::nullopt, "late"));
  ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
  ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
  // Area 3 holds the time-keeping "+3" and then the late TAL "+100".
  EXPECT_EQ(area(slurp(path()), 1, 3, 1), padded("+3\x14\x14\0+100\x14late\x14\0"s));
}

// Annotations added after the last record have no area to go into; finalize logs one warning with
// their count.
TEST_F(EdfTest, AnnotationsAfterTheLastRecordAreReported) {
  vx_dodo_sdk::log::CaptureScope capture;
  auto w = eeg_writer(1, 1);
  ASSERT_TRUE(w.write_samples(record(1, 1, 0.0)));
  ASSERT_TRUE(w.add_annotation(5.0, std::nullopt, "after"));
  ASSERT_TRUE(w.add_annotation(6.0, std::nullopt, "after too"));
  // finalize still succeeds even though annotations are dropped.
  ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
  EXPECT_EQ(capture.messages(kWriterTarget, vx_dodo_sdk::log::Level::Warn),
            std::vector<std::string>{"2 EDF annotation(s) not written: no data record followed them"});
}

// Each invalid call must fail with InvalidFormat and the exact message, and must leave nothing
// pending.
TEST_F(EdfTest, AddAnnotationRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double onset;
    std::optional<double> duration;
    std::string description;
    std::string error;
  };
  // The second case is wrong in three ways but reports the negative onset, so the onset is checked
  // before the duration and the description. The length limit counts bytes, not characters: 171
  // three-byte characters make 513 bytes and are refused.
  const Case cases[] = {
      {-1.0, std::nullopt, "x", "Invalid file format: Annotation onset cannot be negative"},
      {-1.0, -1.0, "", "Invalid file format: Annotation onset cannot be negative"},
      {nan, std::nullopt, "x", "Invalid file format: Annotation onset must be a finite number"},
      {inf, std::nullopt, "x", "Invalid file format: Annotation onset must be a finite number"},
      {1.0, -0.5, "x", "Invalid file format: Annotation duration cannot be negative"},
      {1.0, nan, "x", "Invalid file format: Annotation duration must be a finite number"},
      {1.0, inf, "x", "Invalid file format: Annotation duration must be a finite number"},
      {1.0, std::nullopt, "", "Invalid file format: Annotation description cannot be empty"},
      {1.0, std::nullopt, std::string(513, 'x'), "Invalid file format: Annotation description too long (max 512 characters)"},
      // 171 three-byte characters: 513 bytes.
      {1.0, std::nullopt, [] { std::string s; for (int i = 0; i < 171; ++i) s += "刺"; return s; }(),
       "Invalid file format: Annotation description too long (max 512 characters)"},
  };
  // One writer takes every case, so a refusal must not stop later calls from working.
  auto w = eeg_writer(1, 1);
  for (const auto& c : cases) {
    auto res = w.add_annotation(c.onset, c.duration, c.description);
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().kind(), EdfError::Kind::InvalidFormat);
    EXPECT_EQ(res.error().to_string(), c.error);
  }
  // Nothing from the refused calls was queued.
  EXPECT_EQ(w.pending_annotations(), 0u);
  // Exactly 512 bytes is the largest description that is accepted.
  EXPECT_TRUE(w.add_annotation(1.0, std::nullopt, std::string(512, 'x')));
  EXPECT_EQ(w.pending_annotations(), 1u);
}

// ---- finalize and the record count ---------------------------------------------------------------

TEST_F(EdfTest, FinalizeWithZeroOneAndThreeRecords) {
  // Each case gives a record count, the expected file size and the expected 8-byte count field.
  struct Case {
    int records;
    std::size_t size;
    std::string count;
  };
  // With no records the file is empty (size 0), because the header is written together with the
  // first record.
  const Case cases[] = {{0, 0, ""}, {1, 8704 + 16120, "1       "}, {3, 8704 + 3 * 16120, "3       "}};
  for (const auto& c : cases) {
    auto w = eeg_writer(250);
    for (int r = 0; r < c.records; ++r) ASSERT_TRUE(w.write_samples(record(32, 250, 0.0)));
    // Each iteration creates a new writer at the same path, and the size check confirms the
    // earlier file's contents are gone.
    ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
    const std::string f = slurp(path());
    EXPECT_EQ(f.size(), c.size) << c.records;
    if (c.records > 0) {
      // The count field (bytes 236..243) is left-aligned and padded with spaces.
      EXPECT_EQ(f.substr(236, 8), c.count);
    }
  }
}

// After each write_samples the file on disk already holds the new count and exactly the records
// written so far, with no finalize call.
TEST_F(EdfTest, RecordCountIsCurrentAfterEveryRecord) {
  // Two signals at two samples: header 256 + 3 × 256 = 1024 bytes, record 2 × 2 × 2 + 120 = 128
  // bytes.
  auto w = eeg_writer(2, 2);
  for (int r = 1; r <= 12; ++r) {
    ASSERT_TRUE(w.write_samples(record(2, 2, 0.0)));
    // The file is re-read while the writer is still open, which shows each record and count update
    // has reached the file.
    const std::string f = slurp(path());
    std::string count = std::to_string(r);
    count.resize(8, ' ');
    ASSERT_EQ(f.substr(236, 8), count);
    // After r records the size is 1024 + 128r.
    ASSERT_EQ(f.size(), w.header_size() + r * w.record_size());
  }
}

// ---- errors --------------------------------------------------------------------------------------

TEST(EdfError, DisplayAndDebugTexts) {
  // Each EdfError kind has a user-facing text from to_string and a structured text from
  // debug_string.
  struct Case {
    EdfError error;
    std::string display, debug;
  };
  // IoError::from_errno combines the system message with the errno value; ENOSPC appears as code
  // 28 here.
  const Case cases[] = {
      {EdfError::file_not_found("a.edf: x"), "File not found: a.edf: x", "FileNotFound(\"a.edf: x\")"},
      {EdfError::io(IoError::from_errno(ENOSPC)), "IO error: No space left on device (os error 28)",
       "Io(Os { code: 28, message: \"No space left on device\" })"},
      {EdfError::invalid_format("bad"), "Invalid file format: bad", "InvalidFormat(\"bad\")"},
      {EdfError::format_error(), "File contains format errors", "FormatError"},
      {EdfError::invalid_signal_index(7), "Signal index 7 out of range", "InvalidSignalIndex(7)"},
      {EdfError::unsupported_file_type("BDF"), "Unsupported file type: BDF", "UnsupportedFileType(\"BDF\")"},
      {EdfError::discontinuous_file(), "File is discontinuous", "DiscontinuousFile"},
      {EdfError::memory_error(), "Memory allocation error", "MemoryError"},
      {EdfError::invalid_header(), "Invalid header size", "InvalidHeader"},
      {EdfError::invalid_signal_count(-3), "Invalid number of signals: -3", "InvalidSignalCount(-3)"},
      {EdfError::physical_min_equals_max(), "Physical min equals physical max", "PhysicalMinEqualsMax"},
      {EdfError::digital_min_equals_max(), "Digital min equals digital max", "DigitalMinEqualsMax"},
  };
  // Both texts are checked for every factory, so a change in any format shows up here.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// The lambda copies a valid 250-sample EEG signal and applies one change, so each case breaks only
// one rule.
TEST_F(EdfTest, AddSignalRefusals) {
  auto sig = [](auto&& change) {
    EdfSignal s = eeg_signal("EEG", 250);
    change(s);
    return s;
  };
  struct Case {
    EdfSignal signal;
    std::string error;
  };
  // The first case also makes the digital range empty but reports the physical one, so physical
  // equality is checked first. Header text fields hold 8 characters, so physical values must print
  // in 8 characters (−0.0000001 needs 10) and samples per record at most 8 digits; digital limits
  // must be within the 16-bit range.
  const Case cases[] = {
      {sig([](EdfSignal& s) { s.physical_min = s.physical_max = 3.0; s.digital_min = s.digital_max; }),
       "Physical min equals physical max"},
      {sig([](EdfSignal& s) { s.digital_min = s.digital_max = 7; }), "Digital min equals digital max"},
      {sig([](EdfSignal& s) { s.physical_max = 123456789.0; }),
       "Invalid file format: Physical maximum 123456789 does not fit in 8 characters"},
      {sig([](EdfSignal& s) { s.physical_min = -0.0000001; }),
       "Invalid file format: Physical minimum -0.0000001 does not fit in 8 characters"},
      {sig([](EdfSignal& s) { s.physical_max = std::numeric_limits<double>::infinity(); }),
       "Invalid file format: Physical maximum must be a finite number"},
      {sig([](EdfSignal& s) { s.digital_max = 32768; }), "Invalid file format: Digital maximum 32768 is outside -32768..32767"},
      {sig([](EdfSignal& s) { s.digital_min = -40000; }),
       "Invalid file format: Digital minimum -40000 is outside -32768..32767"},
      {sig([](EdfSignal& s) { s.samples_per_record = 0; }), "Invalid file format: Samples per record must be positive, got 0"},
      {sig([](EdfSignal& s) { s.samples_per_record = -5; }), "Invalid file format: Samples per record must be positive, got -5"},
      {sig([](EdfSignal& s) { s.samples_per_record = 123456789; }),
       "Invalid file format: Samples per record 123456789 does not fit in 8 characters"},
  };
  // A one-signal writer is reused for every case, so a refused add_signal must leave the signal
  // list unchanged.
  auto w = eeg_writer(1, 1);
  for (const auto& c : cases) {
    auto res = w.add_signal(c.signal);
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().to_string(), c.error);
  }
  // Only the signal added by eeg_writer is present; no refused signal was kept.
  EXPECT_EQ(w.signals().size(), 1u);
  // 12345678 and −0.00001 are both exactly 8 characters, so they are accepted.
  EXPECT_TRUE(w.add_signal(sig([](EdfSignal& s) { s.physical_max = 12345678.0; s.physical_min = -0.00001; })));
  // The first signal takes 1 sample per record and the new one 250, so the record shape follows
  // each signal's own rate.
  ASSERT_TRUE(w.write_samples(std::vector<std::vector<double>>{std::vector<double>(1, 0.0), std::vector<double>(250, 0.0)}));
  // The first write_samples writes the header, so the signal list is fixed from then on.
  auto late = w.add_signal(eeg_signal("EEG", 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "Invalid file format: Cannot add signal after writing header");
}

// Shape errors are found before any bytes are written: the file stays empty, the record count
// stays 0, and a correct record can follow.
TEST_F(EdfTest, WriteSamplesShapeChecksWriteNothing) {
  vx_dodo_sdk::log::CaptureScope capture;
  auto w = eeg_writer(4, 2);
  auto wrong_count = w.write_samples(record(3, 4, 0.0));
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().to_string(), "Invalid file format: Sample count must match signal count");
  // The debug message is logged before the signal count is checked, using the caller's outer size
  // (3) and first inner size.
  EXPECT_TRUE(capture.contains("Writing samples: 2 signals, 3 samples per signal"));
  // Both signals expect 4 samples; signal 1 has 5, and the message names its index.
  auto wrong_length = w.write_samples(std::vector<std::vector<double>>{std::vector<double>(4), std::vector<double>(5)});
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().to_string(), "Invalid file format: Signal 1 expected 4 samples per record, got 5");
  // The writer still holds its header back, so the file stays empty after both refusals.
  EXPECT_EQ(fs::file_size(path()), 0u);
  EXPECT_EQ(w.records_written(), 0u);
  ASSERT_TRUE(w.write_samples(record(2, 4, 0.0)));
  // This header message only appears once a record is written; 1024 bytes is 256 + 256 × (2 + 1).
  EXPECT_TRUE(capture.contains("Header size: 1024 bytes, nr_annot_chns: 1, signals.len()=2"))
      << ::testing::PrintToString(capture.messages());
}

// A missing parent directory makes create fail with FileNotFound carrying the path and the OS
// error text.
TEST_F(EdfTest, UncreatableFileIsFileNotFound) {
  auto res = EdfWriter::create(path("missing/dir/x.edf"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(),
            "File not found: " + path("missing/dir/x.edf") + ": No such file or directory (os error 2)");
}

// ---- EDFlib reads the files back -----------------------------------------------------------------

struct Annotation {
  // Onset and duration are in EDFlib's 100 ns units, i.e. seconds × 10^7.
  long long onset;
  long long duration;  // -1: none
  std::string text;
  bool operator==(const Annotation&) const = default;
};

// Lets gtest print annotations when a vector comparison fails.
std::ostream& operator<<(std::ostream& os, const Annotation& a) {
  return os << "{" << a.onset << ", " << a.duration << ", \"" << a.text << "\"}";
}

// Opens a file through EDFlib for the life of the object; on failure handle stays −1 and
// hdr.filetype holds EDFlib's error code, which the tests print.
struct Edflib {
  edf_hdr_struct hdr{};
  int handle = -1;
  explicit Edflib(const std::string& path) {
    // Passing EDFLIB_READ_ALL_ANNOTATIONS makes EDFlib parse the annotation TALs of every record,
    // not just some of them.
    if (edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS) == 0) handle = hdr.handle;
  }
  ~Edflib() {
    if (handle >= 0) edfclose_file(handle);
  }
  // Returns annotations in the order EDFlib gives them and stops at the first one it fails to
  // return.
  std::vector<Annotation> annotations() const {
    std::vector<Annotation> out;
    for (long long i = 0; i < hdr.annotations_in_file; ++i) {
      edf_annotation_struct a{};
      if (edf_get_annotation(handle, static_cast<int>(i), &a) != 0) break;
      // EDFlib leaves the duration string empty when a TAL has no duration; −1 stands for that
      // case.
      out.push_back({a.onset, a.duration[0] ? a.duration_l : -1, a.annotation});
    }
    return out;
  }
  // Seeks to the first sample and reads all of the signal in physical units; a negative return
  // from EDFlib yields an empty vector.
  std::vector<double> physical(int signal) const {
    std::vector<double> out(hdr.signalparam[signal].smp_in_file);
    edfseek(handle, signal, 0, EDFSEEK_SET);
    const int n = edfread_physical_samples(handle, signal, static_cast<int>(out.size()), out.data());
    out.resize(n < 0 ? 0 : n);
    return out;
  }
};

// The value written for signal i, sample j of record r: spread over the full range.
double sample_value(int i, int j, int r, int s) {
  // Amplitude 4999 stays inside the ±5000 uV range, a phase per signal and a period of 17 + i
  // samples make each channel distinct, and j + r·s keeps the wave continuous across records.
  return 4999.0 * std::sin(0.37 * (i + 1) + 2.0 * M_PI * (j + r * s) / (17.0 + i));
}

TEST_F(EdfTest, EdflibReadsSignalsValuesAndAnnotations) {
  constexpr int s = 250, records = 4;
  // One digital step in uV; correct rounding keeps each read-back value within half a step of its
  // input.
  const double lsb = 10000.0 / 65535.0;
  auto w = eeg_writer(s);
  w.set_patient_code("P001");
  w.set_sex("F");
  w.set_birthdate("01-jan-1990");
  w.set_patient_name("Test Patient");
  w.set_admin_code("A1");
  w.set_technician("Tech One");
  w.set_device("Cap 32");
  std::vector<Annotation> expected;
  // Records each annotation with the onset and duration EDFlib should report, converted to 100 ns
  // units.
  auto add = [&](double onset, std::optional<double> duration, const std::string& text) {
    ASSERT_TRUE(w.add_annotation(onset, duration, text));
    expected.push_back({std::llround(onset * 1e7), duration ? std::llround(*duration * 1e7) : -1, text});
  };
  for (int k = 0; k < 8; ++k) add(0.05 + 0.1 * k, std::nullopt, "tick " + std::to_string(k));  // many in one second
  // The description mixes two-byte and three-byte UTF-8 characters, so the byte-based cut and the
  // encoding must survive EDFlib's parser.
  add(0.5, 2.5, "Reiz ä ö ü 刺激");
  for (int r = 0; r < records; ++r) {
    // Added just before the last record, with an onset past the 4 s recording, so it is stored in
    // record 3.
    if (r == 3) add(100.0, 1.0, "late");
    std::vector<std::vector<double>> rec(32, std::vector<double>(s));
    for (int i = 0; i < 32; ++i)
      for (int j = 0; j < s; ++j) rec[i][j] = sample_value(i, j, r, s);
    ASSERT_TRUE(w.write_samples(rec));
  }
  ASSERT_TRUE(EdfWriter::finalize(std::move(w)));

  Edflib edf(path());
  // filetype is printed on failure because it holds EDFlib's error code when the open fails.
  ASSERT_GE(edf.handle, 0) << "EDFlib refused the file: " << edf.hdr.filetype;
  EXPECT_EQ(edf.hdr.filetype, EDFLIB_FILETYPE_EDFPLUS);
  EXPECT_EQ(edf.hdr.edfsignals, 32);
  EXPECT_EQ(edf.hdr.datarecords_in_file, records);
  // EDFlib counts the record duration in 100 ns units, so 10000000 is one second.
  EXPECT_EQ(edf.hdr.datarecord_duration, 10000000);
  EXPECT_STREQ(edf.hdr.patientcode, "P001");
  EXPECT_STREQ(edf.hdr.gender, "Female");
  EXPECT_EQ(edf.hdr.birthdate_day, 1);
  EXPECT_EQ(edf.hdr.birthdate_month, 1);
  EXPECT_EQ(edf.hdr.birthdate_year, 1990);
  EXPECT_STREQ(edf.hdr.patient_name, "Test Patient");  // EDFlib turns '_' back into spaces
  EXPECT_STREQ(edf.hdr.admincode, "A1");
  EXPECT_STREQ(edf.hdr.technician, "Tech One");
  EXPECT_STREQ(edf.hdr.equipment, "Cap 32");
  for (int i = 0; i < 32; ++i) {
    // EDFlib returns the label padded with spaces to 16 characters.
    EXPECT_EQ(std::string(edf.hdr.signalparam[i].label), std::string(kLabels[i]) + std::string(16 - strlen(kLabels[i]), ' '));
    EXPECT_EQ(edf.hdr.signalparam[i].smp_in_datarecord, s);
    const auto values = edf.physical(i);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(s * records));
    for (int n = 0; n < s * records; ++n) {
      // Sample n belongs to record n / s at position n % s, which regenerates the value that was
      // written.
      ASSERT_NEAR(values[n], sample_value(i, n % s, n / s, s), lsb / 2 + 1e-9) << "signal " << i << " sample " << n;
    }
  }
  // The eight ticks, the UTF-8 annotation and the late one must come back in the order they were
  // added.
  EXPECT_EQ(edf.annotations(), expected);
}

// A writer whose process dies keeps a readable file: every record on disk is counted.
TEST_F(EdfTest, EdflibOpensFileOfDroppedOrInterruptedWriter) {
  {
    // The writer goes out of scope at the closing brace without finalize, which is the "dropped"
    // writer case.
    auto w = eeg_writer(250);
    ASSERT_TRUE(w.add_annotation(0.5, std::nullopt, "before"));
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(w.write_samples(record(32, 250, 10.0 * r)));
    // The copy is taken while the writer is still open; it shows what is on disk if the process
    // died after the third record.
    fs::copy_file(path(), path("snapshot.edf"));  // the bytes on disk if the process died here
  }
  // The snapshot and the dropped writer's file must both open, hold 3 records and keep the
  // annotation.
  for (const char* name : {"snapshot.edf", "test.edf"}) {
    Edflib edf(path(name));
    ASSERT_GE(edf.handle, 0) << name << ": " << edf.hdr.filetype;
    EXPECT_EQ(edf.hdr.datarecords_in_file, 3) << name;
    // The 0.5 s onset reads back as 5000000 in 100 ns units.
    EXPECT_EQ(edf.annotations(), (std::vector<Annotation>{{5000000, -1, "before"}})) << name;
  }
}

// ---- injected faults -----------------------------------------------------------------------------

// Forwards to a real file; the Nth record write writes half its bytes and then fails with EIO, as
// a device that fails mid-write does; the Mth update of the 8-byte record count fails whole.
class FailingOutput : public EdfOutput {
 public:
  // fail_record and fail_count count from 1, so a value of 0 never fires.
  FailingOutput(std::unique_ptr<EdfOutput> inner, int fail_record, int fail_count = 0)
      : inner_(std::move(inner)), fail_record_(fail_record), fail_count_(fail_count) {}
  Expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    // Writes larger than 8 bytes are counted as record writes; the header is written in the same
    // call as the first record, so fail_record 1 fails both.
    if (bytes.size() > 8 && ++records_ == fail_record_) {
      (void)inner_->write_at(offset, bytes.first(bytes.size() / 2));
      return unexpected(IoError::from_errno(EIO));
    }
    // Exactly-8-byte writes are taken as updates of the record-count field.
    if (bytes.size() == 8 && ++counts_ == fail_count_) return unexpected(IoError::from_errno(EIO));
    return inner_->write_at(offset, bytes);
  }
  // Truncation is forwarded unchanged, so the writer's cut-off of a partial record reaches the
  // real file.
  Expected<void, IoError> truncate(std::uint64_t size) override { return inner_->truncate(size); }
  Expected<void, IoError> close() override { return inner_->close(); }

 private:
  std::unique_ptr<EdfOutput> inner_;
  int fail_record_, fail_count_;
  // Running counts of record writes and count updates seen so far.
  int records_ = 0, counts_ = 0;
};

// Five records are written and one fails, so four stay on disk, each with the value that was
// written for it.
TEST_F(EdfTest, FailedWriteKeepsLaterRecordsAligned) {
  // fail_record 1 fails the header together with the first record; 3 fails a middle record; 5
  // fails the last record, which finalize must cut off.
  for (int fail_record : {1, 3, 5}) {
    // The real file output is wrapped in FailingOutput so the fault is injected below the writer.
    auto file = EdfFileOutput::open(path());
    ASSERT_TRUE(file);
    // The EdfWriter is built straight on the output, and eeg_writer then adds the 32 signals at
    // 250 samples.
    auto w = eeg_writer(EdfWriter(std::make_unique<FailingOutput>(std::move(*file), fail_record)), 250);
    ASSERT_TRUE(w.add_annotation(0.25, std::nullopt, "kept"));
    // Tracks the value of each record that reached the file.
    std::vector<double> written;  // the value of each record that reached the file
    for (int r = 0; r < 5; ++r) {
      // Values 100, 200, … make every record's value distinct, so a misaligned record would read
      // back as the wrong value.
      const double value = 100.0 * (r + 1);
      auto res = w.write_samples(record(32, 250, value));
      // Only the chosen record fails; the others must succeed and follow the cut-off point
      // directly.
      if (r + 1 == fail_record) {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().to_string(), "IO error: Input/output error (os error 5)");
        // The partial record is cut off at once: a process dying now leaves a readable file.
        EXPECT_EQ(fs::file_size(path()), written.empty() ? 0 : 8704u + written.size() * 16120u);
      } else {
        ASSERT_TRUE(res) << res.error().to_string();
        written.push_back(value);
      }
    }
    ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
    // After finalize the file holds exactly the four records that succeeded, with no leftover
    // bytes from the half-written one.
    EXPECT_EQ(fs::file_size(path()), 8704u + 4 * 16120u) << fail_record;

    Edflib edf(path());
    ASSERT_GE(edf.handle, 0) << fail_record << ": " << edf.hdr.filetype;
    EXPECT_EQ(edf.hdr.datarecords_in_file, 4);
    // The first and last data signals are checked, so a shift by any byte count would show up.
    for (int i : {0, 31}) {
      const auto values = edf.physical(i);
      ASSERT_EQ(values.size(), 4u * 250);
      for (std::size_t n = 0; n < values.size(); ++n)
        ASSERT_NEAR(values[n], written[n / 250], 0.08) << "fail " << fail_record << " signal " << i << " sample " << n;
    }
    // The annotation of a failed record is not lost: it goes into the next one written.
    EXPECT_EQ(edf.annotations(), (std::vector<Annotation>{{2500000, -1, "kept"}})) << fail_record;
  }
}

// A record that reached the file stays counted when only the count update fails; the next record
// brings the count up to date.
TEST_F(EdfTest, FailedCountUpdateKeepsTheRecord) {
  // fail_count 1 fails the first 8-byte write, which is the count update after the second record;
  // the first record's count is written with the header.
  auto file = EdfFileOutput::open(path());
  ASSERT_TRUE(file);
  // fail_record 0 means record writes never fail.
  auto w = eeg_writer(EdfWriter(std::make_unique<FailingOutput>(std::move(*file), 0, 1)), 250);
  ASSERT_TRUE(w.write_samples(record(32, 250, 1.0)));
  auto res = w.write_samples(record(32, 250, 2.0));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().to_string(), "IO error: Input/output error (os error 5)");
  // The second record's bytes reached the file, so the writer counts it even though its count
  // update failed.
  EXPECT_EQ(w.records_written(), 2u);
  // Only the on-disk count is stale; it still shows 1.
  EXPECT_EQ(slurp(path()).substr(236, 8), "1       ");
  ASSERT_TRUE(w.write_samples(record(32, 250, 3.0)));
  // The third record's count update writes the full count, 3, including the record whose update
  // failed.
  EXPECT_EQ(slurp(path()).substr(236, 8), "3       ");
  ASSERT_TRUE(EdfWriter::finalize(std::move(w)));
  Edflib edf(path());
  ASSERT_GE(edf.handle, 0) << edf.hdr.filetype;
  // Three records of 250 samples each; sample 300 lies in the second record, written with value
  // 2.0.
  const auto values = edf.physical(0);
  ASSERT_EQ(values.size(), 750u);
  // 0.08 is about half a digital step (0.1526 uV), so this is a check for the exact written value.
  EXPECT_NEAR(values[300], 2.0, 0.08);
}

TEST_F(EdfTest, FullDeviceReportsNoSpace) {
  // /dev/full opens, but every write to it fails with ENOSPC.
  auto created = EdfWriter::create("/dev/full");
  ASSERT_TRUE(created) << created.error().to_string();
  auto w = eeg_writer(std::move(*created), 250);
  for (int r = 0; r < 2; ++r) {
    auto res = w.write_samples(record(32, 250, 0.0));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), "IO error: No space left on device (os error 28)");
    EXPECT_EQ(res.error().kind(), EdfError::Kind::Io);
  }
  // No record write succeeded, so the count stays 0.
  EXPECT_EQ(w.records_written(), 0u);
  // finalize still reports success when no record was written.
  EXPECT_TRUE(EdfWriter::finalize(std::move(w)));
}

}  // namespace
