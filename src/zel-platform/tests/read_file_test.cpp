/*
 * Tests read_whole_file's size limit on a regular file and on endless or empty devices, and that
 * open and read failures carry the operating system's error.
 */
#include "zel_platform/read_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zel_platform {
namespace {

// Nothing past the limit is read, whether the size is known up front (a
// regular file) or only by reading (a device that never ends).
TEST(ReadWholeFile, ReadsNoMoreThanTheLimit) {
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("zel-read-limit-test-{}", ::getpid());
  // 200000 bytes of a repeating pattern, more than one 65536-byte chunk, so a full read takes
  // several read calls.
  std::vector<std::uint8_t> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i % 251);
  }
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
  }
  struct Case {
    std::filesystem::path path;
    std::uint64_t limit;
    std::optional<std::vector<std::uint8_t>> content;  // none: refused as too large
  };
  // A limit equal to the file size succeeds and one byte less is refused from fstat's size;
  // /dev/zero never ends, so it is refused even at limit 0 once one extra byte is read, while
  // /dev/null at limit 0 returns empty.
  const std::vector<Case> cases = {
      {path, bytes.size(), bytes},
      {path, input_file_limit, bytes},
      {path, bytes.size() - 1, std::nullopt},
      {"/dev/zero", 100000, std::nullopt},
      {"/dev/zero", 0, std::nullopt},
      {"/dev/null", 0, std::vector<std::uint8_t>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " limit " << c.limit);
    const auto read = read_whole_file(c.path, c.limit);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error().debug();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().os, std::nullopt);
      EXPECT_EQ(read.error().debug(), fmt::format("larger than {} bytes", c.limit));
    }
  }
  std::filesystem::remove(path);
}

TEST(ReadWholeFile, ReportsTheOperatingSystemError) {
  const auto missing = read_whole_file("/nonexistent/zel-read-test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os, OsError{ENOENT});
  // Opening a directory read-only succeeds, so EISDIR comes from the first read.
  const auto directory = read_whole_file(std::filesystem::temp_directory_path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().os, OsError{EISDIR});
}

}  // namespace
}  // namespace zel_platform
