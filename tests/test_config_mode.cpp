// The warning for a main configuration file that others can read while it
// holds the secret.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_util.h"
#include "vorn_config.h"

namespace {

class ConfigModeTest : public testing::Test {
 protected:
  void SetUp() override { reset_agent_globals(); }
  void TearDown() override { reset_agent_globals(); }
  TempDir dir;
};

TEST_F(ConfigModeTest, WarnsWhenOthersCanReadTheSecret) {
  struct Case {
    mode_t mode;
    const char *text;
    bool warns;
  };
  const Case cases[] = {
      {0644, "id 1\nsecret s3cret\n", true},   // everyone
      {0640, "id 1\nsecret s3cret\n", true},   // the file's group
      {0604, "id 1\nsecret s3cret\n", true},   // others but not the group
      {0600, "id 1\nsecret s3cret\n", false},  // root only
      {0400, "id 1\nsecret s3cret\n", false},
      {0644, "id 1\nport 9000\n", false},      // nothing secret in it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.text);
    reset_agent_globals();
    // run_parse_config writes main.conf again; rewriting a file keeps its mode.
    std::string main = dir.write("main.conf", c.text);
    ASSERT_EQ(chmod(main.c_str(), c.mode), 0);
    ConfigRun run = run_parse_config(dir, c.text);
    struct stat st;
    ASSERT_EQ(stat(main.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(run.rc, 0) << run.out;
    std::string warning = "WARNING: " + main + " is readable by others and holds the secret; chmod 600 it\n";
    EXPECT_EQ(run.out.find(warning) != std::string::npos, c.warns) << run.out;
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << "the secret itself is never printed";
  }
}

}  // namespace
