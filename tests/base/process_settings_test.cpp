#include "base/process_settings.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json/value.hpp"
#include "tests/support/under_asan.hpp"

namespace tavrin {
namespace {

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

constexpr std::size_t kLarge = std::size_t{6} << 20;

// How many of the whole pages inside [block, block + bytes) are resident.
// Page by page: the allocator may have unmapped part of a freed block (a
// trimmed heap, a mapped block), and an unmapped page holds nothing.
std::size_t resident_pages(const void* block, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (start + bytes) & ~(kPage - 1);
  std::size_t resident = 0;
  for (std::uintptr_t page = from; page < to; page += kPage) {
    unsigned char state = 0;
    if (::mincore(reinterpret_cast<void*>(page), kPage, &state) == 0) {
      resident += state & 1;
    } else if (errno != ENOMEM) {
      ADD_FAILURE() << "mincore: " << std::strerror(errno);
      return SIZE_MAX;
    }
  }
  return resident;
}

// A freed block may get the allocator's bookkeeping written into a page or
// two of it at once (a split for another thread's allocation): given back,
// the block keeps no more than that resident; not given back, all of it.
constexpr std::size_t kBookkeepingPages = 4;

// Large blocks from here on come from the allocator's heap, as the
// calendar road's later ones do: a mapped block freed raises the mmap
// threshold to its size, and the heap's trim threshold to twice that.
// Through a volatile pointer: GCC drops a malloc freed unused.
void raise_mmap_threshold() {
  void* volatile block = std::malloc(4 * kLarge);
  std::free(block);
}

TEST(GiveBackPages, TheWholePagesInsideABlockLeaveTheResidentSetAndItsEdgesStay) {
  const std::size_t bytes = kLarge + 1000;
  auto* raw = static_cast<unsigned char*>(std::malloc(bytes + 2 * kPage));
  // Starts past a page's start, so that both edges are partial pages.
  unsigned char* block = reinterpret_cast<unsigned char*>(
                             (reinterpret_cast<std::uintptr_t>(raw) + kPage - 1) & ~(kPage - 1)) +
                         100;
  std::memset(block, 0x5a, bytes);
  const std::size_t whole = resident_pages(block, bytes);
  ASSERT_GE(whole, kLarge / kPage - 1);

  give_back_pages(block, bytes);

  EXPECT_EQ(resident_pages(block, bytes), 0u);
  const std::size_t head = kPage - (reinterpret_cast<std::uintptr_t>(block) & (kPage - 1));
  const std::size_t tail = (reinterpret_cast<std::uintptr_t>(block) + bytes) & (kPage - 1);
  for (std::size_t i : {std::size_t{0}, head - 1, bytes - tail, bytes - 1})
    EXPECT_EQ(block[i], 0x5a) << "byte " << i;
  EXPECT_EQ(block[head], 0) << "the first whole page";
  std::free(raw);
}

TEST(GiveBackPages, LargeTextsAndValuesGiveBackWhatTheyFree) {
#if defined(TAVRIN_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap of freed blocks";
#endif
  {
    // What the test rests on: a plain string's freed pages stay.
    raise_mmap_threshold();
    auto* plain = new std::string(kLarge, 'p');
    const char* buffer = plain->data();
    delete plain;
    ASSERT_GT(resident_pages(buffer, kLarge), kLarge / kPage / 2);
  }
  {
    raise_mmap_threshold();
    auto* text = new LargeText(kLarge, 't');
    const char* buffer = text->data();
    delete text;
    EXPECT_LE(resident_pages(buffer, kLarge), kBookkeepingPages) << "a large text that died";
  }
  {
    // Assigned over, its old buffer goes to the moved-from string, which
    // is not a LargeText.
    raise_mmap_threshold();
    LargeText text(kLarge, 'a');
    const char* buffer = text.data();
    text = std::string(kLarge / 2, 'b');
    EXPECT_LE(resident_pages(buffer, kLarge), kBookkeepingPages) << "a large text assigned over";
    EXPECT_EQ(text, std::string(kLarge / 2, 'b'));
    const char* second = text.data();
    const LargeText small("c");
    text = small;
    EXPECT_LE(resident_pages(second, kLarge / 2), kBookkeepingPages) << "a large text copied over";
    EXPECT_EQ(text, "c");
  }
  {
    raise_mmap_threshold();
    json::Value value = json::Value::object({{"name", "big.ics"}});
    value.if_object()->insert("items", json::Value::array({1, std::string(kLarge, 'v')}));
    const char* buffer = value.find("items")->if_array()->back().if_string()->data();
    free_giving_back(value);
    EXPECT_TRUE(value.is_null());
    EXPECT_LE(resident_pages(buffer, kLarge), kBookkeepingPages) << "a value's large string";
  }
}

}  // namespace
}  // namespace tavrin
