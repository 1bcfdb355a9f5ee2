/*
 * The two texts differ here: a missing file and a missing folder on a path give separate error
 * codes, each worded by SystemErrorText.
 */
#include <windows.h>

#include "cli/system_texts_testutil.h"
#include "hw/windows_files.h"

namespace ktx::system_texts {

std::string NoSuchFile() { return SystemErrorText(ERROR_FILE_NOT_FOUND); }
std::string NoSuchFolder() { return SystemErrorText(ERROR_PATH_NOT_FOUND); }

}  // namespace ktx::system_texts
