/*
 * The post folder's content check against the instance's quit: a file that
 * exists but cannot be read is tried again after a pause, and a quit ends
 * the check without the further tries. Its writes' failures: the helpers
 * leave the system's reason without a line, and the preparation answers it
 * for the one line its caller writes.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_fixture.h"
#include "kx_record.h"
#include "kx_postfolder.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vxec.h"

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

TEST_F(KxPostFolder, HelpersLeaveTheReasonOfAFailedWriteWithoutALine) {
  const std::string missing = root_ + "/no-such-folder";
  kxtest::LogCapture log(VU_LOG_INFO);
  tkClearError();
  EXPECT_EQ(kx::writeMarker(missing + "/sending", 1), VXEC_FILE_NOT_FOUND);
  EXPECT_NE(std::string(ytkLastError()).find("cannot create " + missing + "/sending: No such file"),
            std::string::npos)
      << ytkLastError();
  tkClearError();
  std::string sum;
  EXPECT_EQ(kx::copyAndHash(missing + "/source", root_ + "/copy", &sum), VXEC_FILE_NOT_FOUND);
  EXPECT_NE(std::string(ytkLastError()).find("cannot open " + missing + "/source"), std::string::npos)
      << ytkLastError();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(KxPostFolder, AFailedCopyIsAnsweredWithItsReasonForTheOneLineOfItsCaller) {
  ASSERT_EQ(vuMkdir(ctx_->e->postDir.c_str(), 0755, true), VXEC_OK);
  kx::dbfs rec;
  rec.id = 7;
  rec.diskPath = root_ + "/gone.txt";
  rec.fs.chkSum = std::string(40, 'a');
  kx::verpostctx vc;
  kxtest::LogCapture log(VU_LOG_VERB);
  const vu::Status prepared = kx::prepareUpload(ctx_, rec, vc);
  EXPECT_EQ(prepared.code, VXEC_FILE_NOT_FOUND);
  /* A file gone since the comparison: no failure to warn of. */
  EXPECT_EQ(prepared.level, static_cast<uint32_t>(VU_LOG_VERB));
  EXPECT_NE(prepared.reason.find("Failed to copy file: " + rec.diskPath), std::string::npos) << prepared.reason;
  EXPECT_NE(prepared.reason.find("No such file or directory"), std::string::npos) << prepared.reason;
  for (const std::string &line : log.lines()) EXPECT_EQ(line.find(rec.diskPath), std::string::npos) << line;
}

}  // namespace
