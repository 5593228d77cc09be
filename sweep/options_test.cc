// The environment's opt-ins, as passOptions reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "sweep/sweep.h"

namespace camsweep {
namespace {

// The same table runs for both variables, one set at a time, and the whole error text is compared,
// so the message must begin with the name of the variable at fault.
TEST(PassOptions, OnOffVariables) {
  struct Case {
    const char* value;  // null: unset
    bool on;
    const char* error;  // after "NAME: "; "" for none
  };
  // Null and "" are separate cases because one removes the variable and the other sets it to
  // nothing; both must read as off. "1 " shows that the value is compared whole, with no trimming.
  const Case cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"0", false, ""},
      {"1", true, ""},
      {"yes", false, "not 0 or 1: \"yes\""},
      {"1 ", false, "not 0 or 1: \"1 \""},
  };
  for (const char* name : {"CAMSWEEP_CONFINED", "CAMSWEEP_KEEP_BOTH"}) {
    for (const Case& c : cases) {
      // Names the variable and value in any failure message, since every pair goes through the
      // same lines.
      SCOPED_TRACE(std::string(name) + "=" + (c.value != nullptr ? c.value : "(unset)"));
      if (c.value != nullptr) {
        ASSERT_EQ(setenv(name, c.value, 1), 0);
      } else {
        ASSERT_EQ(unsetenv(name), 0);
      }
      // Where no windows variable is set, a case that is not refused also goes through the service
      // lookup for this root, which must then succeed.
      auto got = passOptions("/nonexistent/record");
      // Unset before the result is checked: a failed ASSERT leaves the function at once, and the
      // value would stay set for later tests in this process.
      ASSERT_EQ(unsetenv(name), 0);
      if (*c.error != '\0') {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, std::string(name) + ": " + c.error);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().text;
      // The loop's variable decides which field is looked at.
      const bool on = std::string(name) == "CAMSWEEP_CONFINED" ? got->confined : got->keepBoth;
      EXPECT_EQ(on, c.on);
    }
  }
}

// CAMSWEEP_ENGINE names the worker program by its absolute path; empty or unset: the tools.
TEST(PassOptions, TheEngineVariable) {
  // An accepted path must come back unchanged, and a bare program name must be refused rather than
  // searched for.
  const struct {
    const char* value;  // null: unset
    const char* engine;
    const char* error;  // "" for none
  } cases[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {"/usr/libexec/camsweep/camsweep-engine", "/usr/libexec/camsweep/camsweep-engine", ""},
      {"camsweep-engine", "", "CAMSWEEP_ENGINE: not an absolute path: \"camsweep-engine\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ASSERT_EQ(setenv("CAMSWEEP_ENGINE", c.value, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("CAMSWEEP_ENGINE"), 0);
    }
    auto got = passOptions("/nonexistent/record");
    // As above, cleared ahead of the assertions that can leave the function.
    ASSERT_EQ(unsetenv("CAMSWEEP_ENGINE"), 0);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      // A refused value leaves no options to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->engine, c.engine);
  }
}

// CAMSWEEP_SLOTS names the slots file and how many of its bytes are slots; empty or unset: none.
TEST(PassOptions, TheSlotsVariable) {
  // The common start of each refusal; a case adds its own value and the closing quote.
  const char* bad = "CAMSWEEP_SLOTS: not an absolute path, a colon and a number from 1 to 1024: \"";
  // The accepted and refused counts sit on both sides of the limits: 1024 passes, 0 and 1025 do
  // not. "/run/a:b.slots:1024" must keep its first colon in the path, so the count is what follows
  // the last one.
  const struct {
    const char* value;  // null: unset
    const char* path;
    int count;
    // A std::string, unlike the other tables, because the expected text is put together when the
    // test runs.
    std::string error;  // "" for none
  } cases[] = {
      {nullptr, "", 0, ""},
      {"", "", 0, ""},
      {"/run/camsweep/a.1.slots:5", "/run/camsweep/a.1.slots", 5, ""},
      {"/run/a:b.slots:1024", "/run/a:b.slots", 1024, ""},
      {"run/slots:5", "", 0, bad + std::string("run/slots:5\"")},
      {"/run/slots", "", 0, bad + std::string("/run/slots\"")},
      {"/run/slots:0", "", 0, bad + std::string("/run/slots:0\"")},
      {"/run/slots:1025", "", 0, bad + std::string("/run/slots:1025\"")},
      {"/run/slots:5x", "", 0, bad + std::string("/run/slots:5x\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ASSERT_EQ(setenv("CAMSWEEP_SLOTS", c.value, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("CAMSWEEP_SLOTS"), 0);
    }
    auto got = passOptions("/nonexistent/record");
    ASSERT_EQ(unsetenv("CAMSWEEP_SLOTS"), 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Path and count are checked together: with no slots file they must be "" and 0.
    EXPECT_EQ(got->slots.path, c.path);
    EXPECT_EQ(got->slots.count, c.count);
  }
}

}  // namespace
}  // namespace camsweep
