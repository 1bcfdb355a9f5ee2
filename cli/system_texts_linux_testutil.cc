/*
 * Both texts are the C library's message for ENOENT, because a missing file and a missing folder
 * on a path fail with that same code.
 */
#include <cerrno>
#include <cstring>

#include "cli/system_texts_testutil.h"

namespace ktx::system_texts {

std::string NoSuchFile() { return std::strerror(ENOENT); }
std::string NoSuchFolder() { return std::strerror(ENOENT); }

}  // namespace ktx::system_texts
