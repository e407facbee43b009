/*
 * Checks the page assets compiled into the application context. Every entry must be /index.html or
 * lie under /assets/, and must decompress to exactly its recorded plain size. The set must contain
 * at least one script and one style sheet. index.html must carry the expected title, language,
 * root element and module script, and every ./assets/ path it names must resolve in the same
 * table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/assets.hpp"
#include "manifest/app_manifest.hpp"

namespace bm::manifest {
namespace {

TEST(PageAssets, TheBuiltPageIsEmbeddedWhole) {
  const auto context = app_context();
  ASSERT_NE(context.assets, nullptr);
  const auto& table = *context.assets;
  ASSERT_GT(table.count, 1u);

  std::set<std::string> kinds;
  for (std::size_t i = 0; i < table.count; ++i) {
    const auto& asset = table.items[i];
    std::string path = asset.path;
    EXPECT_TRUE(path == "/index.html" || path.rfind("/assets/", 0) == 0) << path;
    auto plain = framework::decompress_asset(asset);
    ASSERT_TRUE(plain.ok()) << path << ": " << plain.error();
    EXPECT_EQ(plain->size(), asset.plain_size) << path;
    kinds.insert(path.substr(path.rfind('.') + 1));
  }
  EXPECT_TRUE(kinds.count("js") && kinds.count("css")) << "no script or style sheet";

  const auto* index = framework::find_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  auto html = framework::decompress_asset(*index);
  ASSERT_TRUE(html.ok());
  EXPECT_NE(html->find("<title>BrindleMoss 1.1.0</title>"), std::string::npos);
  EXPECT_NE(html->find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html->find("type=\"module\" crossorigin src=\"./assets/index-"), std::string::npos);
  // Every asset the page names is in the table.
  for (std::size_t at = html->find("./assets/"); at != std::string::npos;
       at = html->find("./assets/", at + 1)) {
    // Takes the text from after the leading dot up to the closing quote, so "./assets/x.js"
    // becomes "/assets/x.js", the form the table's paths use.
    std::string ref = html->substr(at + 1, html->find('"', at) - at - 1);
    EXPECT_NE(framework::find_asset(table, ref), nullptr) << ref;
  }
}

}  // namespace
}  // namespace bm::manifest
