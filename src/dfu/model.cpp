#include "dfu/model.hpp"

#include "utils/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx_dodo_sdk::dfu {
namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::dfu::model";

std::string errno_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}
// "<text> (os error <n>)", as every system error of the SDK reads.
std::string os_error(int code) { return fmt::format("{} (os error {})", errno_text(code), code); }
std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, message: {:?} }}", code, errno_text(code));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

Expected<std::vector<std::uint8_t>, std::string> load_dfu_file(const std::string& path) {
  VX_INFO("load_dfu_file, file_path: {}", path);
  // Non-blocking: opening a FIFO for reading must not wait for a writer that never comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    VX_ERROR("Error opening ota file: {}", os_error_debug(e));
    return unexpected(fmt::format("Failed to open file: {}", os_error(e)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_error(errno));
  // A directory, a FIFO or a device has no size to read up to.
  if (!S_ISREG(st.st_mode)) {
    VX_ERROR("Error opening ota file: {}", "not a regular file");
    return unexpected(std::string("Failed to open file: not a regular file"));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  VX_INFO("load_dfu_file, file_size: {}", size);
  if (size <= kMinImageSize) {
    VX_ERROR("Error reading ota file, file_size: {}", size);
    return unexpected(std::string("File size is too small"));
  }
  if (size > kMaxImageSize) {
    VX_ERROR("Error reading ota file, file_size: {}", size);
    return unexpected(std::string("File size is too large"));
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  std::uint64_t done = 0;
  while (done < size) {
    const auto n = ::pread(fd.get(), data.data() + done, static_cast<std::size_t>(size - done),
                           static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(errno));
    }
    if (n == 0) break;  // shrank since fstat: keep what is there
    done += static_cast<std::uint64_t>(n);
  }
  data.resize(static_cast<std::size_t>(done));
  return data;
}

}  // namespace vx_dodo_sdk::dfu
