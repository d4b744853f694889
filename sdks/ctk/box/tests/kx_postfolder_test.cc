/*
 * The post folder's content check against the instance's quit: a file that
 * exists but cannot be read is tried again after a pause, and a quit ends
 * the check without the further tries.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_fixture.h"
#include "kx_record.h"
#include "kx_postfolder.h"
#include "vu_file.h"
#include "vu_log.h"

namespace {

class KxPostFolder : public kxtest::BoxRootTest {};

TEST_F(KxPostFolder, ContentCheckOfAnUnreadableFileEndsAtQuit) {
  /* A regular file whose first bytes (the process's page 0, never mapped)
   * no read can return. */
  const char *unreadable = "/proc/self/mem";
  ASSERT_TRUE(vuIsFile(unreadable));
  ctx_->e->quit.store(true);
  bool holds = true;
  {
    kxtest::LogCapture log(VU_LOG_VERB);
    holds = kx::holdsContent(ctx_, unreadable, std::string(40, '0'));
    EXPECT_TRUE(log.has("the instance quits"));
    EXPECT_FALSE(log.has("giving up")) << "no further tries";
  }
  ctx_->e->quit.store(false);
  EXPECT_FALSE(holds);
}

}  // namespace
