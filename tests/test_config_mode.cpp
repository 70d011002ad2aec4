// The warning for a configuration file, main or extra, that others can read
// while it holds the secret or a service password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_util.h"
#include "vorn_config.h"

namespace {

class ConfigModeTest : public AgentTest {
 protected:
  TempDir dir;
};

TEST_F(ConfigModeTest, WarnsWhenOthersCanReadASecretOrAPassword) {
  struct Case {
    const char *file;  // main.conf or a file of the extra directory
    mode_t mode;
    const char *text;
    bool warns;
  };
  const Case cases[] = {
      {"main.conf", 0644, "secret s3cret\n", true},  // everyone
      {"main.conf", 0640, "secret s3cret\n", true},  // the file's group
      {"main.conf", 0604, "secret s3cret\n", true},  // others but not the group
      {"main.conf", 0600, "secret s3cret\n", false},  // root only
      {"main.conf", 0400, "secret s3cret\n", false},
      {"main.conf", 0644, "port 9000\n", false},  // nothing secret in it
      {"main.conf", 0644, "project_secret s3cret\n", true},
      {"extra/app.conf", 0644, "redis_cache mon:s3cret@127.0.0.1:6379\n", true},  // a drop-in's password
      {"extra/app.conf", 0640, "apache web mon:s3cret@127.0.0.1:80\n", true},
      {"extra/app.conf", 0600, "redis_cache mon:s3cret@127.0.0.1:6379\n", false},
      {"extra/app.conf", 0644, "redis_cache mon:@127.0.0.1:6379\n", false},  // an empty password
  };
  std::filesystem::create_directories(dir.file("extra"));
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " " << std::oct << c.mode << " " << c.text);
    reset_agent_globals();
    std::filesystem::remove_all(dir.file("extra"));
    std::filesystem::create_directories(dir.file("extra"));
    bool main = std::string(c.file) == "main.conf";
    std::string main_text = main ? std::string("id 1\n") + c.text : "id 1\n";
    std::string path = dir.write(c.file, main ? main_text : c.text);
    // run_parse_config writes main.conf again; rewriting a file keeps its mode.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (!main) chmod(dir.file("main.conf").c_str(), 0600);
    ConfigRun run = run_parse_config(dir, main_text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(run.rc, 0) << run.out;
    std::string warning = "WARNING: " + path + " is readable by others and holds a secret or a password; chmod 600 it\n";
    EXPECT_EQ(run.out.find(warning) != std::string::npos, c.warns) << run.out;
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << "the secret itself is never printed";
  }
}

}  // namespace
