/*
 * Writes one good finding and one problem in both forms and compares the whole output, line feeds
 * included.
 */
#include "tools/findings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quellor::check {
namespace {

TEST(FindingsTest, TextAndJson) {
  const std::vector<Finding> findings = {
      {"mode", true, "r-x------", ""},
      {"capabilities", false, "none on the file", "as root: setcap ..."},
  };
  EXPECT_EQ(FindingsText(findings),
            "ok       mode: r-x------\n"
            "problem  capabilities: none on the file; fix: as root: setcap ...\n");
  EXPECT_EQ(FindingsJson("/x/quellor", findings),
            "{\"ok\":false,\"helper\":\"/x/quellor\",\"checks\":[{\"check\":\"mode\",\"ok\":true,\"found\":"
            "\"r-x------\",\"todo\":\"\"},{\"check\":\"capabilities\",\"ok\":false,\"found\":\"none on the file\","
            "\"todo\":\"as root: setcap ...\"}]}\n");
}

}  // namespace
}  // namespace quellor::check
