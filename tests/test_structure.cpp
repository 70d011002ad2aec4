// The shape of src/: no two modules (a .h/.cpp pair of one name) include each
// other, directly or through others. A module that others include must not
// include them back; a cycle is reported with the way round it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using graph = std::map<std::string, std::set<std::string>>;

// Module -> the modules whose headers its files include by a quoted name.
graph include_graph(const std::filesystem::path &root) {
  graph g;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    std::string ext = e.path().extension();
    if (ext == ".h" || ext == ".cpp" || ext == ".c") {
      files.push_back(e.path());
      g[e.path().stem()];
    }
  }
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto &f : files) {
    std::ifstream in(f);
    std::string line, self = f.stem();
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      std::string target = std::filesystem::path(m[1].str()).stem();
      if (target != self && g.count(target)) g[self].insert(target);
    }
  }
  return g;
}

// A way from `from` back to `to`, or empty.
bool path_back(const graph &g, const std::string &from, const std::string &to, std::set<std::string> &seen,
               std::vector<std::string> &way) {
  way.push_back(from);
  for (const std::string &next : g.at(from)) {
    if (next == to) return true;
    if (seen.insert(next).second && path_back(g, next, to, seen, way)) return true;
  }
  way.pop_back();
  return false;
}

}  // namespace

TEST(Structure, NoModuleCycleInTheSources) {
  graph g = include_graph(VORN_SOURCE_DIR "/src");
  ASSERT_GT(g.size(), 20u);
  std::string cycles;
  for (const auto &[module, _] : g) {
    std::set<std::string> seen{module};
    std::vector<std::string> way;
    if (!path_back(g, module, module, seen, way)) continue;
    for (const std::string &m : way) cycles += m + " -> ";
    cycles += module + "\n";
  }
  EXPECT_EQ(cycles, "") << "modules that include each other";
}

TEST(Structure, TheSettingsRecordIsALeaf) {
  graph g = include_graph(VORN_SOURCE_DIR "/src");
  std::ifstream in(VORN_SOURCE_DIR "/src/vorn_config.h");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("#include \""), std::string::npos) << "vorn_config.h includes a header of the agent";
  // The configuration reader finds the counter kinds through the registry.
  for (const char *probe : {"vorn_redis", "vorn_mysql", "vorn_apache", "vorn_cpu", "vorn_docker_core"})
    EXPECT_EQ(g["vorn_config"].count(probe), 0u) << probe;
}
