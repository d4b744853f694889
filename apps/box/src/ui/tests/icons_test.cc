/*
 * The icons and logos of the pages in a real window under Xvfb: every image
 * a page, a style sheet or the icon list (css/ICONS.md) names is in its box;
 * every SVG of the boxes "css" and "tp" is well-formed SVG with a viewBox,
 * parsed by the web view's own XML parser, and holds no script, no event
 * attribute and no reference to another file; and every one loads as an
 * image. An icon sheet (each icon at 16 and 32 px on a light and a dark
 * ground) is saved as <build>/icons/icon-sheet.png for a person to look at.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "page_support.h"
#include "ui_boxes.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

namespace fs = std::filesystem;

// The page folders of the source tree.
const fs::path kUiDir = VX_UI_DIR;
constexpr const char *kIconBoxes[] = {"css", "tp"};

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The SVG files of an icon box's folder, by name.
std::vector<std::string> SvgFiles(const std::string &box) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(kUiDir / box))
    if (entry.is_regular_file() && entry.path().extension() == ".svg")
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct ImageRef {
  std::string box;  // empty: the file's own box, or either icon box
  std::string name;
  std::string where;
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

bool EndsWith(std::string_view text, size_t end, std::string_view tail) {
  return end >= tail.size() && text.substr(end - tail.size(), tail.size()) == tail;
}

// Every image name in the pages' sources (mark-up, scripts, style sheets)
// and every SVG name of the icon list, with the box a "/css/", "/tp/" or
// "app://<box>/" prefix names. The provider's logo comes from the koravel:
// scheme, not from a box.
std::vector<ImageRef> ImageReferences() {
  std::vector<ImageRef> refs;
  for (const std::string folder : {"html", "css", "ts", "tp", "lang"}) {
    if (!fs::is_directory(kUiDir / folder)) continue;
    for (const auto &entry : fs::directory_iterator(kUiDir / folder)) {
      const auto ext = entry.path().extension();
      if (ext != ".html" && ext != ".js" && ext != ".css" && ext != ".md") continue;
      const std::string text = ReadFile(entry.path());
      for (const std::string_view image : {".svg", ".png", ".gif", ".jpg"}) {
        // The icon list also names the older bitmap names it replaces.
        if (ext == ".md" && image != ".svg") continue;
        for (size_t at = text.find(image); at != std::string::npos; at = text.find(image, at + 1)) {
          const size_t end = at + image.size();
          if (end < text.size() && IsNameChar(text[end])) continue;
          size_t start = at;
          while (start > 0 && IsNameChar(text[start - 1])) --start;
          if (start == at || EndsWith(text, start, "koravel://")) continue;
          std::string box;
          for (const char *b : kIconBoxes)
            if (EndsWith(text, start, std::string("/") + b + "/")) box = b;
          if (box.empty() && ext == ".css" && (folder == "css" || folder == "tp")) box = folder;
          refs.push_back({box, text.substr(start, end - start), folder + "/" + entry.path().filename().string()});
        }
      }
    }
  }
  return refs;
}

class Icons : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::WindowOptions options = pagetest::TestWindowOptions();
    options.width = 960;
    options.height = 720;
    window_ = ui::App::Current()->CreateWindow(options);
    window_->Show();
  }
  void TearDown() override { window_->Close(); }

  void ShowHtml(const std::string &html) {
    ui::Result r = Wait([&](ui::Done done) {
      window_->OnLoaded(std::move(done));
      window_->LoadHtml(html, "app://css/icon-test.html");
    });
    ASSERT_TRUE(r.ok) << r.error;
  }
  std::string Eval(const std::string &body) {
    ui::Result r = Wait([&](ui::Done done) { window_->Evaluate(body, std::move(done)); });
    EXPECT_TRUE(r.ok) << r.error;
    return r.json;
  }

  std::shared_ptr<ui::Window> window_;
};

TEST_F(Icons, EveryImageThePagesNameIsInItsBox) {
  const auto refs = ImageReferences();
  // The icon list names every drawing, so this is never an empty check.
  EXPECT_GE(refs.size(), 49u);
  for (const auto &ref : refs) {
    bool found = false;
    if (!ref.box.empty()) {
      found = ui::ReadBoxFile(ref.box, ref.name).has_value();
    } else {
      for (const char *box : kIconBoxes) found = found || ui::ReadBoxFile(box, ref.name).has_value();
    }
    EXPECT_TRUE(found) << ref.where << " names " << (ref.box.empty() ? "" : ref.box + "/") << ref.name
                       << ", which is in no icon box";
  }
  // Pages draw with SVG only: a bitmap name would be a picture that cannot
  // be sharp at every scale.
  for (const auto &ref : refs)
    EXPECT_EQ(fs::path(ref.name).extension(), ".svg") << ref.where << " names " << ref.name;
}

// Each SVG is parsed by the view's XML parser; the page answers the faults
// it finds, one text per fault.
TEST_F(Icons, EverySvgIsWellFormedWithAViewBoxAndNothingActive) {
  ShowHtml("<!doctype html><title>icons</title>");
  const std::string check = R"(
    const faults = [];
    const doc = new DOMParser().parseFromString(text, "image/svg+xml");
    const root = doc.documentElement;
    if (doc.getElementsByTagName("parsererror").length > 0 || root.localName !== "svg" ||
        root.namespaceURI !== "http://www.w3.org/2000/svg")
      return ["not well-formed SVG"];
    const box = (root.getAttribute("viewBox") || "").trim().split(/[\s,]+/).map(Number);
    if (box.length !== 4 || box.some(isNaN) || box[2] <= 0 || box[3] <= 0) faults.push("no usable viewBox");
    if (/<!DOCTYPE|<!ENTITY/i.test(text)) faults.push("a DOCTYPE or entity");
    const outside = (v) => /url\(\s*['"]?\s*[^#'"\s)]/i.test(v) || /@import/i.test(v);
    for (const el of [root, ...root.querySelectorAll("*")]) {
      const tag = el.localName.toLowerCase();
      if (["script", "foreignobject", "iframe", "object", "embed", "image", "use", "a", "handler", "listener"]
              .includes(tag) && !(tag === "use" && (el.getAttribute("href") || "").startsWith("#")))
        faults.push("element " + tag);
      for (const a of el.attributes) {
        const n = a.localName.toLowerCase();
        if (n.startsWith("on")) faults.push("event attribute " + a.name);
        if (n === "href" && !a.value.startsWith("#")) faults.push("reference " + a.value);
        if (outside(a.value)) faults.push("reference in " + a.name);
      }
      if (tag === "style" && outside(el.textContent)) faults.push("reference in a style");
    }
    return faults;)";
  size_t checked = 0;
  for (const char *box : kIconBoxes) {
    for (const auto &name : SvgFiles(box)) {
      const auto bytes = ui::ReadBoxFile(box, name);
      ASSERT_TRUE(bytes.has_value()) << box << "/" << name << " is not in its box";
      EXPECT_LE(bytes->size(), 4096u) << box << "/" << name << " is no small drawing";
      EXPECT_EQ(Eval("const text = " + Q(*bytes) + ";" + check), "[]") << box << "/" << name;
      ++checked;
    }
  }
  EXPECT_GE(checked, 49u);

  // The checks themselves: each kind of fault in a small drawing is found.
  const std::pair<const char *, const char *> kBad[] = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><path d=\"M0 0h1\"></svg>",
       R"(["not well-formed SVG"])"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\"/>", R"(["no usable viewBox"])"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><script>1</script></svg>",
       R"(["element script"])"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" onload=\"x()\"/>",
       R"(["event attribute onload"])"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:x=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 16 "
       "16\"><use x:href=\"other.svg#a\"/></svg>",
       R"(["element use","reference other.svg#a"])"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><style>@import "
       "url(x.css)</style></svg>",
       R"(["reference in a style"])"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><path fill=\"url(#g)\" "
       "stroke=\"url(a.svg#g)\"/></svg>",
       R"(["reference in stroke"])"},
  };
  for (const auto &[text, faults] : kBad) EXPECT_EQ(Eval("const text = " + Q(text) + ";" + check), faults) << text;
}

TEST_F(Icons, EveryIconLoadsAsAnImageAndTheSheetIsSaved) {
  // Each icon as an image at 16 and 32 px, and tinted through a mask, on a
  // light and on a dark ground; three to a row.
  std::string items;
  size_t count = 0;
  for (const char *box : kIconBoxes) {
    for (const auto &name : SvgFiles(box)) {
      const std::string url = std::string("app://") + box + "/" + name;
      items += "<div class=name>" + std::string(box) + "/" + name + "</div>";
      for (const char *ground : {"light", "dark"}) {
        items += std::string("<div class=") + ground + "><img src=\"" + url + "\" width=16 height=16><img src=\"" +
                 url + "\" width=32 height=32><span class=mask style=\"mask-image:url('" + url +
                 "');-webkit-mask-image:url('" + url + "')\"></span></div>";
      }
      ++count;
    }
  }
  window_->Resize(960, static_cast<int>((count + 2) / 3) * 40 + 20);
  ShowHtml(R"(<!doctype html><title>icon sheet</title><style>
    body { margin: 0; font: 11px sans-serif; background: #fff; }
    main { display: grid; grid-template-columns: repeat(3, 150px 84px 84px); align-items: center; }
    .name { text-align: right; padding-right: 6px; overflow: hidden; white-space: nowrap; }
    .light, .dark { padding: 3px 4px; height: 34px; display: flex; align-items: center; gap: 4px; }
    .light { background: #F2F6F7; color: #101215; } .dark { background: #1E2226; color: #f0f0f0; }
    .mask { display: inline-block; width: 16px; height: 16px; background-color: currentColor;
            mask-size: contain; -webkit-mask-size: contain; mask-repeat: no-repeat; -webkit-mask-repeat: no-repeat; }
    </style><main>)" + items + "</main>");
  ASSERT_TRUE(RunUntil([&] {
    return Eval("return [...document.images].every((i) => i.complete);") == "true";
  }));
  EXPECT_EQ(Eval("return [...document.images].length;"), std::to_string(count * 4));
  EXPECT_EQ(Eval("return [...new Set([...document.images].filter((i) => i.naturalWidth <= 0)"
                 ".map((i) => i.getAttribute(\"src\")))];"),
            "[]");

  // A picture for a person; its pixels are not judged here.
  const char *dir = std::getenv("VX_TEST_BUILD_DIR");
  const fs::path out = fs::path(dir != nullptr && *dir != '\0' ? dir : ".") / "icons";
  fs::create_directories(out);
  const fs::path sheet = out / "icon-sheet.png";
  fs::remove(sheet);
  ui::Result r = Wait([&](ui::Done done) { window_->Snapshot(sheet.string(), std::move(done)); });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_GT(fs::file_size(sheet), 0u);
}

}  // namespace
