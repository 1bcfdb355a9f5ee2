#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "flash/image_file.h"
#include "hw/scoped_fd.h"

namespace ktx {
namespace {

ImageFile Failure(ImageFileStatus status, const std::string& reason) {
  ImageFile file;
  file.status = status;
  file.reason = reason;
  return file;
}

constexpr char kNotRegular[] = "not a regular file";

}  // namespace

ImageFile ReadImageFile(const std::string& path, uint64_t max_size) {
  // Looked at before the open: opening a FIFO for reading waits for a writer, and
  // opening some devices has effects of its own.
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) {
    return Failure(ImageFileStatus::kCannotOpen, std::strerror(errno));
  }
  if (S_ISDIR(before.st_mode)) {
    return Failure(ImageFileStatus::kCannotOpen, std::strerror(EISDIR));
  }
  if (!S_ISREG(before.st_mode)) return Failure(ImageFileStatus::kCannotOpen, kNotRegular);

  // O_NONBLOCK: should the name have become a FIFO since the stat, the open still
  // returns at once; the fstat below then refuses it.
  const ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Failure(ImageFileStatus::kCannotOpen, std::strerror(errno));
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0) {
    return Failure(ImageFileStatus::kCannotOpen, std::strerror(errno));
  }
  if (!S_ISREG(opened.st_mode)) return Failure(ImageFileStatus::kCannotOpen, kNotRegular);

  ImageFile file;
  file.size = static_cast<uint64_t>(opened.st_size);
  if (file.size > max_size) {
    file.status = ImageFileStatus::kTooLarge;
    file.reason = "the file holds " + std::to_string(file.size) + " bytes";
    return file;
  }
  try {
    file.bytes.resize(static_cast<size_t>(file.size));
  } catch (const std::bad_alloc&) {
    file.status = ImageFileStatus::kNoMemory;
    file.reason = std::strerror(ENOMEM);
    return file;
  }
  size_t done = 0;
  while (done < file.bytes.size()) {
    const ssize_t n = read(fd.get(), file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      file.bytes.clear();
      file.status = ImageFileStatus::kReadFailed;
      file.reason = std::strerror(error);
      return file;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != file.bytes.size()) {
    // Shrunk while it was read: what is here is not the file that was sized.
    file.bytes.clear();
    file.status = ImageFileStatus::kReadFailed;
    file.reason = "the file changed while it was read";
    return file;
  }
  file.status = ImageFileStatus::kOk;
  return file;
}

}  // namespace ktx
