#include "app/commands/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(CommandTable, NamesAreUniqueWellFormedAndOrdered) {
  std::set<std::string_view> names;
  int inline_count = 0;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const CommandInfo& c = kCommands[i];
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 34u) << c.name;
    EXPECT_TRUE(c.name[0] >= 'a' && c.name[0] <= 'z') << c.name;
    for (char ch : c.name)
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
    if (i > 0) {
      const CommandInfo& p = kCommands[i - 1];
      EXPECT_TRUE(p.name.size() < c.name.size() ||
                  (p.name.size() == c.name.size() && p.name < c.name));
    }
    inline_count += c.kind == CommandKind::Inline;
    EXPECT_EQ(find_command(c.name), i) << c.name;
  }
  EXPECT_EQ(names.size(), 659u);
  EXPECT_EQ(inline_count, 30);
}

TEST(CommandTable, EachAreaHasItsCount) {
  const std::pair<CommandArea, int> expected[] = {
      {CommandArea::Shell, 6},       {CommandArea::Dispatch, 37}, {CommandArea::Channels, 52},
      {CommandArea::Messaging, 58},  {CommandArea::Calls, 26},    {CommandArea::Identifiers, 46},
      {CommandArea::Contacts, 39},   {CommandArea::Rooms, 33},    {CommandArea::Calendar, 76},
      {CommandArea::Mail, 29},       {CommandArea::Files, 29},    {CommandArea::Tasks, 45},
      {CommandArea::Governance, 42}, {CommandArea::Vault, 37},    {CommandArea::Devices, 54},
      {CommandArea::Admin, 49},      {CommandArea::TextTools, 1},
  };
  for (const auto& [area, count] : expected) {
    int n = 0;
    for (const CommandInfo& c : kCommands) n += c.area == area;
    EXPECT_EQ(n, count) << area_name(area);
  }
}

TEST(CommandTable, LookupIsExactBytes) {
  const std::string refused[] = {"Get_room",
                                 "get-room",
                                 "get_room ",
                                 "",
                                 "get_roo",
                                 "write_text_file_x",
                                 std::string("get_room\0", 9),
                                 std::string(35, 'a'),
                                 std::string(31, 'a'),
                                 std::string(33, 'a')};
  for (const std::string& name : refused) EXPECT_FALSE(find_command(name)) << name;
  ASSERT_TRUE(find_command("get_room"));
  ASSERT_TRUE(find_command("get_room_capability"));
  EXPECT_NE(*find_command("get_room"), *find_command("get_room_capability"));
  EXPECT_EQ(kCommands[*find_command("check_text")].area, CommandArea::TextTools);
  EXPECT_EQ(kCommands[*find_command("quit_app")].kind, CommandKind::Inline);
  EXPECT_EQ(kCommands[*find_command("paste_clipboard_image_into_channel")].kind, CommandKind::Task);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
