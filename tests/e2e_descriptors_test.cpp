// Under a low limit on open descriptors the pass keeps fewer month folders
// open at once, lets go of the one used longest ago and makes it again when
// its next photo comes: every photo is still sorted, with no failure.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace {

using mondratest::sortUnderLimit;
using mondratest::TempTree;

std::string done(const std::string& src, const std::string& dst) { return "已处理: " + src + " -> " + dst + "\n"; }


TEST(Descriptors, FewDescriptorsFewerMonthFoldersKeptOpen) {
  const char* runner = std::getenv("MONDRA_RUNNER");
  if (runner != nullptr && *runner != '\0') GTEST_SKIP() << "the limit would fall on MONDRA_RUNNER too";
  TempTree tree;
  std::string expected;
  // 30 months in walk order, then the first and the 20th again, with room
  // for far fewer folders than that.
  const std::vector<int> months = [] {
    std::vector<int> order;
    for (int month = 0; month < 30; ++month) order.push_back(month);
    order.push_back(0);
    order.push_back(20);
    return order;
  }();
  for (size_t i = 0; i < months.size(); ++i) {
    char date[32];
    std::snprintf(date, sizeof date, "%04d:%02d:15 12:00:00", 2000 + months[i] / 12, months[i] % 12 + 1);
    char name[32];
    std::snprintf(name, sizeof name, "p%03zu.jpg", i);
    tree.write(std::string("src/") + name, mondratest::jpegPhoto(date));
    expected += done(std::string("src/") + name, "out/" + std::string(date, 4) + "/" + std::string(date + 5, 2) + "/" + name);
  }
  EXPECT_EQ(sortUnderLimit(tree, 32), expected);
  EXPECT_EQ(mondratest::listTree(tree.at("out/2000/01")), (std::vector<std::string>{"p000.jpg", "p030.jpg"}));
  EXPECT_EQ(mondratest::listTree(tree.at("out/2001/09")), (std::vector<std::string>{"p020.jpg", "p031.jpg"}));
}

}  // namespace
