#include "webview/siphash.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tavrin::webview {
namespace {

// A packed front end of 69 files: its hash key, displacements and the slot
// of each file. Every key must land on its own slot through SipHash-1-3
// (128-bit, keys 0 and the hash key) and the displacement rule.
constexpr std::uint64_t kHashKey = 0xe1b435a9f095e808ULL;
constexpr Displacement kDisplacements[] = {{10, 29}, {0, 15}, {1, 35},  {0, 7}, {2, 58},
                                           {1, 3},   {1, 52}, {60, 21}, {1, 0}, {1, 0},
                                           {10, 26}, {0, 0},  {0, 16},  {0, 3}};
struct Vector {
  std::string_view key;
  std::uint32_t slot;
};
constexpr Vector kVectors[] = {
    {"/index.html", 52},
    {"/assets/CalendarView-BffJ_nFp.js", 54},
    {"/assets/ConfirmDialog-CuNCngc_.js", 31},
    {"/assets/ContactDesksView-Tq34t0AU.js", 25},
    {"/assets/MailView-CJ6HuYW6.js", 6},
    {"/assets/MarketplaceView-D_La8FZj.js", 12},
    {"/assets/PasswordsView-Be654MPE.js", 20},
    {"/assets/RoomDocumentViewer-CAvEDnAe.js", 14},
    {"/assets/RoomDocumentViewer-_rZZPwMY.js", 39},
    {"/assets/SearchView-Bl8dWTsJ.js", 55},
    {"/assets/SettingsView-Opwgp5xA.js", 11},
    {"/assets/SharedSpacesView-CWzHoNze.js", 13},
    {"/assets/TasksView-C30ql1sN.js", 51},
    {"/assets/core-DMx70msp.js", 68},
    {"/assets/dist-js-BBIJNg5J.js", 3},
    {"/assets/dist-js-CRZhgPQE.js", 56},
    {"/assets/en-Bv62Y0lW.js", 16},
    {"/assets/event-D_z0hWtN.js", 18},
    {"/assets/fr-CEptMso6.js", 53},
    {"/assets/index-qeUXSsmW.js", 27},
    {"/assets/mailInvites-D8lCFSEA.js", 26},
    {"/assets/path-BYauUXr6.js", 7},
    {"/assets/pdf.worker-CDLDHmvj.js", 67},
    {"/assets/pl-QnssiJc9.js", 58},
    {"/assets/roomPdf-APLEx0fW.js", 21},
    {"/assets/roomViewer-DtP7-I8R.js", 28},
    {"/assets/useAskConfirm-CFgKKJ4d.js", 35},
    {"/assets/useContacts-DxQDh3BF.js", 9},
    {"/assets/useDataRooms-BYSOEciu.js", 17},
    {"/assets/useMarketplaceDemoData-BXqZ0ejE.js", 36},
    {"/assets/useSecurity-B7R-6Zvb.js", 49},
    {"/assets/useSupportReport-Dp_f2NcG.js", 8},
    {"/assets/webview-Btcv2zoT.js", 4},
    {"/assets/window-BCepx_ZO.js", 22},
    {"/assets/CalendarView-B5Mnhw_z.css", 45},
    {"/assets/ConfirmDialog-DuRhsihR.css", 66},
    {"/assets/ContactDesksView-wPs0h4RF.css", 64},
    {"/assets/MailView-BDnqqDfp.css", 1},
    {"/assets/MarketplaceView-CbJ9HL_z.css", 57},
    {"/assets/PasswordsView-Bo5LSe3f.css", 34},
    {"/assets/RoomDocumentViewer-B-0MkaLO.css", 0},
    {"/assets/SearchView-CSsXkdNI.css", 10},
    {"/assets/SettingsView-BR8voZ0R.css", 61},
    {"/assets/SharedSpacesView-DNdvzwSh.css", 47},
    {"/assets/TasksView-CZmuEaOP.css", 5},
    {"/assets/index-IhXq7a5c.css", 42},
    {"/assets/dm-serif-display-latin-400-normal-C5_t9oOD.woff2", 63},
    {"/assets/dm-serif-display-latin-ext-400-normal-p18AlW_x.woff2", 2},
    {"/assets/inter-cyrillic-ext-wght-normal-BOeWTOD4.woff2", 38},
    {"/assets/inter-cyrillic-wght-normal-DqGufNeO.woff2", 43},
    {"/assets/inter-greek-ext-wght-normal-DlzME5K_.woff2", 65},
    {"/assets/inter-greek-wght-normal-CkhJZR-_.woff2", 23},
    {"/assets/inter-latin-ext-wght-normal-DO1Apj_S.woff2", 41},
    {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", 60},
    {"/assets/inter-vietnamese-wght-normal-CBcvBZtf.woff2", 32},
    {"/assets/jetbrains-mono-cyrillic-wght-normal-D73BlboJ.woff2", 33},
    {"/assets/jetbrains-mono-greek-wght-normal-Bw9x6K1M.woff2", 44},
    {"/assets/jetbrains-mono-latin-ext-wght-normal-DBQx-q_a.woff2", 37},
    {"/assets/jetbrains-mono-latin-wght-normal-B9CIFXIH.woff2", 30},
    {"/assets/jetbrains-mono-vietnamese-wght-normal-Bt-aOZkq.woff2", 62},
    {"/assets/space-grotesk-latin-ext-wght-normal-D9tNdqV9.woff2", 46},
    {"/assets/space-grotesk-latin-wght-normal-BhU9QXUp.woff2", 15},
    {"/assets/space-grotesk-vietnamese-wght-normal-D0rl6rjA.woff2", 48},
    {"/peer-to-peer.png", 29},
    {"/vite.svg", 19},
};

TEST(PerfectHash, SixtyFiveKnownKeysLandOnTheirSlots) {
  static_assert(std::size(kVectors) == 65);
  for (const Vector& v : kVectors) {
    EXPECT_EQ(slot_of(key_hashes(kHashKey, v.key), kDisplacements, 69), v.slot) << v.key;
  }
  // And they are all distinct: a perfect hash.
  std::vector<bool> used(69);
  for (const Vector& v : kVectors) {
    EXPECT_FALSE(used[v.slot]) << v.key;
    used[v.slot] = true;
  }
}

TEST(PerfectHash, HashUsesTheKeyBytesOnlyAndBothOutputWords) {
  // One byte more or a different hash key moves the numbers.
  KeyHashes a = key_hashes(kHashKey, "/index.html");
  KeyHashes b = key_hashes(kHashKey, "/index.html ");
  KeyHashes c = key_hashes(kHashKey + 1, "/index.html");
  EXPECT_NE(a.f1, b.f1);
  EXPECT_NE(a.f1, c.f1);
  Hash128 h = siphash13_128(0, kHashKey, "/index.html");
  EXPECT_EQ(a.g, static_cast<std::uint32_t>(h.h1 >> 32));
  EXPECT_EQ(a.f1, static_cast<std::uint32_t>(h.h1));
  EXPECT_EQ(a.f2, static_cast<std::uint32_t>(h.h2));
}

TEST(PerfectHash, SlotArithmeticWrapsAt32Bits) {
  KeyHashes h{0, 0xFFFFFFFFu, 5};
  Displacement d[] = {{2, 3}};
  // 3 + 0xFFFFFFFF * 2 + 5 wraps to 6 before the remainder.
  EXPECT_EQ(slot_of(h, d, 7), 6u);
}

}  // namespace
}  // namespace tavrin::webview
