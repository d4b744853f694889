/*
 * The main window's page modules (html/main*.js) import each other without
 * a cycle: each imports only modules below it, main.js (the page's module)
 * is the top and reaches every other. The graph is read from the sources'
 * top-level import and export statements, the way the web view links them;
 * a call up from a lower module goes through a table the upper one fills,
 * which no import shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::vector<std::string>>;

// The page folders of the source tree.
const fs::path kUiDir = VX_UI_DIR;

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The module a statement imports from, or "": the string that ends it,
// after "from" (import ... from, export ... from) or right after "import"
// (a bare import).
std::string ModuleOf(std::string_view statement) {
  while (!statement.empty() && IsSpace(statement.back())) statement.remove_suffix(1);
  if (statement.size() < 2 || (statement.back() != '"' && statement.back() != '\'')) return "";
  const size_t open = statement.find_last_of(statement.back(), statement.size() - 2);
  if (open == std::string_view::npos) return "";
  std::string_view before = statement.substr(0, open);
  while (!before.empty() && IsSpace(before.back())) before.remove_suffix(1);
  const bool from = before.ends_with("from") &&
                    (before.size() == 4 || !std::isalnum(static_cast<unsigned char>(before[before.size() - 5])));
  if (!from && before != "import") return "";
  return std::string(statement.substr(open + 1, statement.size() - open - 2));
}

// The page modules "main*.js" that `source` imports: those named by its
// statements that begin a line with "import" or "export" (each running to
// its ";") and import from a module. Comments and a dynamic import()
// inside a function begin no such statement.
std::vector<std::string> ImportsOf(const std::string &source) {
  std::vector<std::string> modules;
  size_t at = 0;
  while (at < source.size()) {
    size_t next = source.find('\n', at);
    next = next == std::string::npos ? source.size() : next + 1;
    const std::string_view line(source.data() + at, next - at);
    if (StartsWith(line, "import ") || StartsWith(line, "import\"") || StartsWith(line, "export ")) {
      size_t stop = source.find(';', at);
      if (stop == std::string::npos) stop = source.size();
      const std::string name = ModuleOf(std::string_view(source).substr(at, stop - at));
      if (!name.empty()) {
        if (StartsWith(name, "./main") && name.ends_with(".js")) modules.push_back(name.substr(2));
        next = std::max(next, stop + 1);
      }
    }
    at = next;
  }
  return modules;
}

// A cycle of the graph as "a.js -> b.js -> a.js", or "" when it has none.
std::string FindCycle(const Graph &graph) {
  enum class Mark { kNone, kOnPath, kDone };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::string cycle;
  std::function<bool(const std::string &)> visit = [&](const std::string &module) {
    marks[module] = Mark::kOnPath;
    path.push_back(module);
    const auto edges = graph.find(module);
    for (const std::string &next : edges == graph.end() ? std::vector<std::string>{} : edges->second) {
      if (marks[next] == Mark::kOnPath) {
        auto from = std::find(path.begin(), path.end(), next);
        for (; from != path.end(); ++from) cycle += *from + " -> ";
        cycle += next;
        return true;
      }
      if (marks[next] == Mark::kNone && visit(next)) return true;
    }
    path.pop_back();
    marks[module] = Mark::kDone;
    return false;
  };
  for (const auto &[module, edges] : graph)
    if (marks[module] == Mark::kNone && visit(module)) return cycle;
  return "";
}

Graph GraphOf(const std::map<std::string, std::string> &sources) {
  Graph graph;
  for (const auto &[name, source] : sources) graph[name] = ImportsOf(source);
  return graph;
}

TEST(MainModules, TheCheckReadsEveryFormOfImportAndFindsTheCycle) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> sources;
    std::string cycle;
  };
  const std::vector<Case> cases = {
      {"named, over lines",
       {{"mainA.js", "import {\n  x,\n  y,\n} from \"./mainB.js\";\n"},
        {"mainB.js", "import { z } from \"./mainA.js\";\n"}},
       "mainA.js -> mainB.js -> mainA.js"},
      {"namespace and re-export",
       {{"mainA.js", "import * as b from \"./mainB.js\";\n"},
        {"mainB.js", "export { c } from \"./mainC.js\";\n"},
        {"mainC.js", "export * from './mainA.js';\n"}},
       "mainA.js -> mainB.js -> mainC.js -> mainA.js"},
      {"bare import",
       {{"mainA.js", "import \"./mainB.js\";\n"}, {"mainB.js", "import { a } from \"./mainA.js\";\n"}},
       "mainA.js -> mainB.js -> mainA.js"},
      {"comments, a dynamic import and other boxes' modules are no edges",
       {{"mainA.js",
         "// import { b } from \"./mainB.js\";\nimport { ctx } from \"app://ts/common.js\";\n"
         "export function f() {\n  return import(\"./mainB.js\");\n}\n"},
        {"mainB.js", "import { f } from \"./mainA.js\";\nexport const s = \"import\";\n"}},
       ""},
  };
  for (const Case &c : cases) EXPECT_EQ(FindCycle(GraphOf(c.sources)), c.cycle) << c.what;
}

TEST(MainModules, ThePagesModulesImportEachOtherWithoutACycle) {
  std::map<std::string, std::string> sources;
  for (const auto &entry : fs::directory_iterator(kUiDir / "html")) {
    const std::string name = entry.path().filename().string();
    // mainEarly.js is a plain script of the page's head, no module.
    if (!StartsWith(name, "main") || entry.path().extension() != ".js" || name == "mainEarly.js") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    sources[name] = text.str();
  }
  const Graph graph = GraphOf(sources);
  ASSERT_GE(graph.size(), 10u);
  EXPECT_EQ(FindCycle(graph), "");

  // Every module is one main.js reaches, and none imports main.js or a
  // module that is not there.
  std::set<std::string> reached;
  std::function<void(const std::string &)> reach = [&](const std::string &module) {
    if (!reached.insert(module).second) return;
    for (const std::string &next : graph.at(module)) {
      EXPECT_TRUE(graph.contains(next)) << module << " imports " << next << ", which is not there";
      EXPECT_NE(next, "main.js") << module << " imports the page's module";
      if (graph.contains(next)) reach(next);
    }
  };
  reach("main.js");
  for (const auto &[module, edges] : graph) EXPECT_TRUE(reached.contains(module)) << module << " is not loaded";
}

}  // namespace
