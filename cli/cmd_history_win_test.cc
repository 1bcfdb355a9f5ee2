#include <gtest/gtest.h>

#include "cli/app_testutil.h"

namespace ktx::cli {
namespace {

// Windows keeps the records in its event log, which history does not read.
TEST(HistoryWindowsTest, SaysWhereTheRecordsAre) {
  const Outcome outcome = Tool({"history"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "ktx740upd: history is not available on Windows: see the Application event log, "
            "source ktx740upd\n");
}

}  // namespace
}  // namespace ktx::cli
