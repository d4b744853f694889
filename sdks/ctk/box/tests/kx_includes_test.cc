/*
 * The include graph of the engine's modules: the event queue, the engine
 * clock, the waits, the room checks, the box credentials, the protocol
 * client, the user's e-mail list, the settings, the error texts and the
 * toolkit services include each other without a cycle, so that each of
 * them can be read, built and tested on the modules below it. The graph is
 * read as scripts/include_graph.py reads it: the product files beside the
 * engine's CMake file (tests and tools left out), a module being a header
 * and its source by stem, and each quoted include of a file there an edge
 * from the including file's module to the included file's.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

/* Module to the modules whose headers it includes. */
using Graph = std::map<std::string, std::set<std::string>>;
/* File name to text. */
using Sources = std::map<std::string, std::string>;

/* The engine's folder: the one above its tests. */
const fs::path kBoxDir = fs::path(KX_TESTS_DIR).parent_path();

std::string StemOf(const std::string &file) { return file.substr(0, file.rfind('.')); }

/* The files named by the quoted include directives of `text`: a line that
 * begins, after blanks, with "#", blanks, "include", blanks and a quoted
 * name, taken without its folders. */
std::vector<std::string> QuotedIncludesOf(const std::string &text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  auto skipBlanks = [](std::string_view &rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  while (std::getline(lines, line)) {
    std::string_view rest(line);
    skipBlanks(rest);
    if (!rest.starts_with('#')) continue;
    rest.remove_prefix(1);
    skipBlanks(rest);
    if (!rest.starts_with("include")) continue;
    rest.remove_prefix(7);
    const size_t blanks = rest.size();
    skipBlanks(rest);
    if (rest.size() == blanks || !rest.starts_with('"')) continue;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    const std::string path(rest.substr(1, close - 1));
    names.push_back(path.substr(path.rfind('/') + 1));
  }
  return names;
}

/* The module graph of `sources`: an include of a file that is not among
 * them, or of the module's own header, is no edge. */
Graph GraphOf(const Sources &sources) {
  Graph graph;
  for (const auto &[file, text] : sources) {
    std::set<std::string> &edges = graph[StemOf(file)];
    for (const std::string &included : QuotedIncludesOf(text)) {
      if (sources.contains(included) && StemOf(included) != StemOf(file)) edges.insert(StemOf(included));
    }
  }
  return graph;
}

/* A cycle through `module` as "a -> b -> a", or "" when it lies on none. */
std::string CycleThrough(const Graph &graph, const std::string &module) {
  std::set<std::string> seen;
  std::vector<std::string> path{module};
  std::function<bool(const std::string &)> back = [&](const std::string &from) {
    const auto edges = graph.find(from);
    if (edges == graph.end()) return false;
    for (const std::string &next : edges->second) {
      if (next == module) return true;
      if (!seen.insert(next).second) continue;
      path.push_back(next);
      if (back(next)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!back(module)) return "";
  std::string cycle;
  for (const std::string &step : path) cycle += step + " -> ";
  return cycle + module;
}

TEST(KxIncludes, TheCheckReadsTheIncludesAsTheCounterDoesAndFindsTheCycle) {
  struct Case {
    const char *what;
    Sources sources;
    std::string cycle; /* through kx_a */
  };
  const std::vector<Case> cases = {
      {"a header and its source are one module",
       {{"kx_a.h", ""}, {"kx_a.cc", "#include \"kx_a.h\"\n#include \"kx_b.h\"\n"}, {"kx_b.h", "#include \"kx_a.h\"\n"}},
       "kx_a -> kx_b -> kx_a"},
      {"blanks in the directive, a folder before the name",
       {{"kx_a.h", "  #  include \"box/kx_b.h\"\n"}, {"kx_b.cc", "\t#include\t\"kx_c.h\"\n"},
        {"kx_b.h", ""}, {"kx_c.h", "#include \"kx_a.h\" /* back */\n"}},
       "kx_a -> kx_b -> kx_c -> kx_a"},
      {"angle includes, files not there and the own header are no edges",
       {{"kx_a.h", "#include <kx_b.h>\n#include \"vu_log.h\"\n"}, {"kx_a.cc", "#include \"kx_a.h\"\n"},
        {"kx_b.h", "#include \"kx_a.h\"\n"}, {"kx_c.h", "// #include \"kx_a.h\"\n#includes \"kx_a.h\"\n"}},
       ""},
      {"a module that only reaches a cycle lies on none",
       {{"kx_a.h", "#include \"kx_b.h\"\n"}, {"kx_b.h", "#include \"kx_c.h\"\n"},
        {"kx_c.h", "#include \"kx_b.h\"\n"}},
       ""},
  };
  for (const Case &c : cases) EXPECT_EQ(CycleThrough(GraphOf(c.sources), "kx_a"), c.cycle) << c.what;
}

TEST(KxIncludes, TheEventQueueClockSettingsAndTheirNeighboursLieOnNoCycle) {
  Sources sources;
  for (const auto &entry : fs::directory_iterator(kBoxDir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    sources[entry.path().filename().string()] = text.str();
  }
  const Graph graph = GraphOf(sources);
  ASSERT_GE(graph.size(), 40u) << "the engine's files were not found in " << kBoxDir;
  for (const char *module : {"kx_boxes", "kx_clock", "kx_emails", "kx_events", "kx_proto", "kx_room", "kx_services",
                             "kx_settings", "kx_strings", "kx_wait"}) {
    ASSERT_TRUE(graph.contains(module)) << module << " is not there";
    EXPECT_EQ(CycleThrough(graph, module), "") << module << " lies on an include cycle";
  }
}

}  // namespace
