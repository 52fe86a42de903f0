#include <gtest/gtest.h>
#include "base/log.h"
TELVO_LOG_MODULE(FRAMING);
TEST(Log, Smoke) { TLOG_INFO << "x"; SUCCEED(); }
