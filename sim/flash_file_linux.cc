#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hw/scoped_fd.h"
#include "sim/flash_file.h"

namespace ktx::sim {
namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size, off_t offset = 0);
bool ReadAll(int fd, uint8_t* data, size_t size, off_t offset = 0);

// Every store goes into the file at once, with pwrite(): it is in the page cache
// where every reader of the file sees it. A file that cannot take it (a full file
// system, a file cut short under the tool) fails the write, which the chip reports;
// a mapping would have ended the process with SIGBUS instead. The size is asked
// before every write longer than a word, every kStoresPerSizeCheck stores and at the
// end of an action (Whole), not on every programmed word, whose system call it would
// double.
class WrittenFlashFile : public FlashFile {
 public:
  WrittenFlashFile(int fd, size_t size) : fd_(fd), size_(size) {}
  ~WrittenFlashFile() override { close(fd_); }
  WrittenFlashFile(const WrittenFlashFile&) = delete;
  WrittenFlashFile& operator=(const WrittenFlashFile&) = delete;

  bool Write(uint32_t offset, const uint8_t* data, uint32_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    // Cut short meanwhile: writing on would leave a file of holes, so nothing more
    // is written into it.
    if (cut_) return false;
    // A write of more than a word (a whole chip or a sector of an erase) is rare
    // enough to ask every time; it must not grow a file cut short back to its size.
    if (length > kWordBytes || ++stores_ >= kStoresPerSizeCheck) {
      stores_ = 0;
      cut_ = !Whole();
      if (cut_) return false;
    }
    return WriteAll(fd_, data, length, static_cast<off_t>(offset));
  }

  bool Read(uint32_t offset, uint8_t* data, uint32_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    return ReadAll(fd_, data, length, static_cast<off_t>(offset));
  }

  bool Whole() const override {
    struct stat status {};
    return fstat(fd_, &status) == 0 && static_cast<uint64_t>(status.st_size) == size_;
  }

 private:
  static constexpr uint32_t kStoresPerSizeCheck = 1024;
  static constexpr uint32_t kWordBytes = 4;
  int fd_;
  size_t size_;
  uint32_t stores_ = 0;
  bool cut_ = false;
};

bool WriteAll(int fd, const uint8_t* data, size_t size, off_t offset) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size, off_t offset) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<FlashFile> FlashFile::Open(const std::string& path, std::vector<uint8_t>* contents,
                                           std::string* error) {
  const size_t size = contents->size();
  auto fail = [&](const std::string& message) {
    *error = message;
    return nullptr;
  };
  // O_NONBLOCK: a FIFO in its place must not hold the open; it is refused below.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL: a file that another process made meanwhile is not overwritten.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } else {
      return fail("cannot create flash file " + path + ": " + std::strerror(errno));
    }
  }
  if (fd < 0) return fail("cannot open flash file " + path + ": " + std::strerror(errno));
  ScopedFd file(fd);

  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    return fail("cannot read flash file " + path + ": " + std::strerror(errno));
  }
  // Only a regular file is mapped: a device in its place (/dev/mem, a disk) must
  // never be written to as if it were a flash.
  if (!S_ISREG(status.st_mode)) return fail("flash file " + path + " is not a regular file");
  if (created) {
    if (!WriteAll(file.get(), contents->data(), size)) {
      return fail("cannot write flash file " + path + ": " + std::strerror(errno));
    }
  } else if (static_cast<uint64_t>(status.st_size) != size) {
    return fail(FlashFileSizeError(path, static_cast<uint64_t>(status.st_size), size));
  } else if (!ReadAll(file.get(), contents->data(), size)) {
    return fail("cannot read flash file " + path + ": " + std::strerror(errno));
  }

  return std::make_unique<WrittenFlashFile>(file.Release(), size);
}

}  // namespace ktx::sim
