// Command metadata: the compact ordered text-to-text map of kernel commands,
// held against the standard ordered map it stands in for.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compiler/core/command_metadata.h"
#include "compiler/core/kernel.h"
#include "support/debug_format.h"
#include "support/defect.h"

namespace trelm {
namespace {

using ReferenceMap = std::map<std::string, std::string>;

ReferenceMap as_reference(const CommandMetadata& metadata) {
  ReferenceMap reference;
  std::string previous;
  for (const auto& [key, value] : metadata) {
    // Iteration is in byte order of the keys.
    EXPECT_TRUE(reference.empty() || previous < std::string_view(key)) << previous << " then " << key.view();
    previous = std::string(key.view());
    reference.emplace(std::string(key.view()), value.str());
  }
  return reference;
}

TEST(CommandMetadata, BehavesLikeTheOrderedMap) {
  // Keys that are prefixes of each other, and values around the in-place limit of seven bytes.
  struct Step {
    MetadataKey key;
    std::string value;
    bool through_subscript;
  };
  const std::vector<Step> steps = {
      {"rows", "130", false},
      {"row_start", "", false},
      {"label", "store GEMM block (3, 4) rows 0..129", false},
      {"row", "1234567", true},
      {"rows", "12345678", false},
      {"Wave", "0", true},
      {"label", "short", true},
      {"row_start", "an even longer text than before, on the heap", false},
      {"rows", "7", true},
  };
  CommandMetadata metadata;
  ReferenceMap reference;
  for (const Step& step : steps) {
    const bool is_new = !reference.contains(std::string(step.key.view()));
    if (step.through_subscript) {
      metadata[step.key] = step.value;
    } else {
      const auto [entry, inserted] = metadata.insert_or_assign(step.key, step.value);
      EXPECT_EQ(inserted, is_new);
      EXPECT_EQ(entry->second, step.value);
    }
    reference[std::string(step.key.view())] = step.value;
    ASSERT_EQ(as_reference(metadata), reference);
    EXPECT_EQ(metadata.size(), reference.size());
  }
  EXPECT_EQ(fmt::format("{}", debug(metadata)), fmt::format("{}", debug(reference)));

  EXPECT_TRUE(metadata.contains("row"));
  EXPECT_FALSE(metadata.contains("ro"));
  EXPECT_FALSE(metadata.contains("rowsx"));
  EXPECT_EQ(metadata.find("label")->second, "short");
  EXPECT_EQ(metadata.find("absent"), metadata.end());
  EXPECT_EQ(metadata.at("row"), "1234567");
  EXPECT_THROW((void)std::as_const(metadata).at("absent"), Defect);
  // Subscripting a new key adds an empty value.
  EXPECT_TRUE(metadata["copy_rows"].empty());
  EXPECT_EQ(metadata.size(), reference.size() + 1);
  metadata.find("copy_rows")->second = "30";
  EXPECT_EQ(std::string(metadata["copy_rows"]), "30");

  metadata.clear();
  EXPECT_TRUE(metadata.empty());
  EXPECT_EQ(metadata.begin(), metadata.end());
}

TEST(CommandMetadata, ValuesMayBeViewsOfTheMapItself) {
  // Growth moves the entries (and with them in-place values) before the new value is stored.
  CommandMetadata metadata{{"a", "seven77"}, {"b", "a value longer than seven bytes"}};
  metadata.insert_or_assign("c", metadata.find("a")->second.view());
  metadata.insert_or_assign("d", metadata.find("b")->second.view());
  metadata.insert_or_assign("e", metadata.find("a")->second.view());
  metadata["a"] = metadata["a"].view().substr(1);
  metadata["b"] = metadata["b"].view().substr(2, 5);
  EXPECT_EQ(as_reference(metadata), (ReferenceMap{{"a", "even77"},
                                                  {"b", "value"},
                                                  {"c", "seven77"},
                                                  {"d", "a value longer than seven bytes"},
                                                  {"e", "seven77"}}));
}

TEST(CommandMetadata, CopiesAreIndependentAndCompareByContent) {
  // Built in another order: equal. Of two entries with one key the first stays, as in the standard map.
  const CommandMetadata original{{"wave", "0"}, {"label", "GEMM block (0, 1) inner block 2"}, {"wave", "9"}};
  const CommandMetadata reordered{{"label", "GEMM block (0, 1) inner block 2"}, {"wave", "0"}};
  EXPECT_EQ(original, reordered);
  EXPECT_EQ(original.find("wave")->second, "0");

  CommandMetadata copy = original;
  copy["label"] = "changed";
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.find("label")->second, "GEMM block (0, 1) inner block 2");

  CommandMetadata moved = std::move(copy);
  EXPECT_EQ(moved.find("label")->second, "changed");
  copy = moved;
  EXPECT_EQ(copy, moved);
  copy = CommandMetadata{};
  EXPECT_NE(copy, moved);
  EXPECT_EQ(copy, CommandMetadata{});
  // A map with one more entry differs even when the other entries agree.
  CommandMetadata longer = original;
  longer["row_start"] = "0";
  EXPECT_NE(longer, original);
}

TEST(CommandMetadata, ACopyWithRoomKeepsItsEntriesInPlaceUntilTheRoomIsUsed) {
  const CommandMetadata original{{"b", "a value longer than seven bytes"}, {"d", "4"}};
  CommandMetadata copy(original, 4);
  EXPECT_EQ(copy, original);
  // Within the room an insertion shifts the later entries inside the same block.
  const MetadataEntry* first = &*copy.begin();
  copy.insert_or_assign("c", "3");
  copy.insert_or_assign("a", "1");
  EXPECT_EQ(&*copy.begin(), first);
  EXPECT_EQ(as_reference(copy),
            (ReferenceMap{{"a", "1"}, {"b", "a value longer than seven bytes"}, {"c", "3"}, {"d", "4"}}));
  EXPECT_EQ(as_reference(original), (ReferenceMap{{"b", "a value longer than seven bytes"}, {"d", "4"}}));
  // Less room than the entries copies them all.
  EXPECT_EQ(CommandMetadata(copy, 1), copy);
  // An empty map gets room beyond the four entries of a first block.
  CommandMetadata built(CommandMetadata{}, 5);
  built["e"] = "5";
  const MetadataEntry* block = &*built.begin();
  built["d"] = "4";
  built["c"] = "3";
  built["b"] = "2";
  built["a"] = "1";
  EXPECT_EQ(&*built.begin(), block);
  EXPECT_EQ(built.size(), 5u);
  EXPECT_TRUE(CommandMetadata(CommandMetadata{}, 0).empty());
}

TEST(CommandMetadata, CommandsPrintTheirMetadataAsAMap) {
  const KernelCommand command{0, TensorId{1}, {}, {}, nullptr, {{"wave", "0"}, {"label", "copy"}}};
  EXPECT_NE(fmt::format("{:?}", command).find(R"(metadata: {"label": "copy", "wave": "0"})"), std::string::npos)
      << fmt::format("{:?}", command);
}

}  // namespace
}  // namespace trelm
