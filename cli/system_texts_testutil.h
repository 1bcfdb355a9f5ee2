// The system's texts for the failures the tests provoke, as this platform words them:
// system_texts_linux_testutil.cc (the C library's) and system_texts_win_testutil.cc (the
// system's messages, which Wine words its own way).
#pragma once

#include <string>

namespace ktx::system_texts {

std::string NoSuchFile();    // a file that is not there
std::string NoSuchFolder();  // a file in a folder that is not there

}  // namespace ktx::system_texts
