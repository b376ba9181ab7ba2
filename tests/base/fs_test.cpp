#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/error_chain.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  ReadRegularFileTest() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-fs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ReadRegularFileTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

bool too_large(const Error& error) {
  const std::error_code* code = root_link(error).io_error();
  return code && *code == std::errc::file_too_large;
}

TEST_F(ReadRegularFileTest, OnlyRegularFilesUpToTheCap) {
  ASSERT_TRUE(write_file_atomically(dir_ / "four", "abcd"));
  fs::create_symlink(dir_ / "four", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(read_regular_file(dir_ / "four", 4), "abcd");
  EXPECT_EQ(read_regular_file(dir_ / "link"), "abcd");  // links are followed
  auto over = read_regular_file(dir_ / "four", 3);
  ASSERT_FALSE(over);
  EXPECT_TRUE(too_large(over.error()));
  EXPECT_EQ(over.error().chain_text(), "the file is larger than 3 bytes");

  auto fifo = read_regular_file(dir_ / "fifo");  // refused, not waited on
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().chain_text(), "not a regular file");
  auto dir = read_regular_file(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(*root_link(dir.error()).io_error(), std::errc::is_a_directory);
  auto missing = read_regular_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*root_link(missing.error()).io_error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(too_large(missing.error()));
}

}  // namespace
}  // namespace tavrin
