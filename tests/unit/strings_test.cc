/*
 * Exercises the bounded string routines in narrow and wide forms, the digit checks, the
 * environment wrappers and slash collapsing. The narrow routines take a capacity in bytes that
 * includes the terminator, while the wide ones take a limit in characters and put the terminator
 * one unit beyond it, as the guard units in each test show. Every refusal is checked through
 * aborts_silently, and SharedArray lets the parent read what a routine stored in shared memory
 * before it stopped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wchar.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "paths/paths.h"
#include "support/support.h"

namespace {

using namespace quobix;

using quobix::test::aborts_silently;

// Memory shared with a forked child, so that what a routine stored before it
// aborted can be inspected afterwards.
template <typename T>
class SharedArray {
 public:
  // The mapping is shared and anonymous, so a forked child writes into the same pages the parent
  // reads. A failed mapping throws rather than leaving a null pointer.
  explicit SharedArray(size_t count) : count_(count) {
    void* memory = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    data_ = static_cast<T*>(memory);
  }
  // count_ is kept only so that the same length is unmapped.
  ~SharedArray() { munmap(data_, count_ * sizeof(T)); }
  // Copying is deleted so that two objects never unmap the same pages.
  SharedArray(const SharedArray&) = delete;
  SharedArray& operator=(const SharedArray&) = delete;
  T* data() const { return data_; }

 private:
  size_t count_;
  T* data_;
};

// ---- Narrow family --------------------------------------------------------------

TEST(BoundedStrings, CopyString) {
  // The '#' fill beyond the 4096-byte capacity acts as a guard that must stay untouched.
  std::vector<char> destination(4096 + 8, '#');
  const std::string longest(4095, 's');
  // 4095 characters and the NUL fill the capacity exactly.
  copy_string_bounded(destination.data(), longest.c_str(), 4096);
  EXPECT_EQ(std::string(destination.data()), longest);  // NUL in the last byte
  EXPECT_EQ(destination[4096], '#');

  char text[] = "abcd";
  copy_string_bounded(text, text, 5);  // onto itself: nothing changes
  EXPECT_STREQ(text, "abcd");

  // 4096 characters need 4097 bytes; the call aborts even though the real buffer holds 8192,
  // because only the capacity argument counts.
  EXPECT_TRUE(aborts_silently([] {
    std::string too_long(4096, 's');
    std::vector<char> big(8192);
    copy_string_bounded(big.data(), too_long.c_str(), 4096);
  }));
  EXPECT_TRUE(aborts_silently([] {
    char same[] = "abcd";
    copy_string_bounded(same, same, 4);  // still measured against the capacity
  }));
}

TEST(BoundedStrings, CopyPrefix) {
  struct Row {
    const char* source;
    size_t n;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"abcdefghijkl", 0, ""},
      {"abcdefghijkl", 3, "abc"},
      {"abcdefghijkl", 8, "abcdefgh"},  // capacity 10: the largest n
      {"ab", 8, "ab"},                  // short source: NUL fill up to n
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    char destination[10 + 4];
    memset(destination, '#', sizeof destination);
    // The routine returns the destination pointer.
    EXPECT_EQ(copy_prefix_bounded(destination, row.source, row.n, 10), destination);
    EXPECT_STREQ(destination, row.expected);
    // Bytes from the copied text's end up to and including index n are NUL, so n + 1 bytes are
    // written.
    for (size_t i = strlen(row.expected); i <= row.n; ++i) EXPECT_EQ(destination[i], '\0') << i;
    for (size_t i = row.n + 1; i < sizeof destination; ++i) EXPECT_EQ(destination[i], '#') << i;
  }
  // These pairs abort: 9 in capacity 10 shows that n may be at most capacity - 2, and capacities 1
  // and 0 leave no room even for n = 0.
  for (const auto& [length, size] : std::vector<std::pair<size_t, size_t>>{{9, 10}, {0, 1}, {0, 0}}) {
    // Copied: clang 14 cannot capture structured bindings.
    const size_t n = length, capacity = size;
    SCOPED_TRACE(std::to_string(n) + " in " + std::to_string(capacity));
    EXPECT_TRUE(aborts_silently([n, capacity] {
      char destination[16];
      copy_prefix_bounded(destination, "abcdefghijkl", n, capacity);
    }));
  }
}

TEST(BoundedStrings, AppendString) {
  char destination[8 + 4];
  memset(destination, '#', sizeof destination);
  strcpy(destination, "abcdef");  // capacity - 2 characters
  // 6 + 1 characters come to 7, which with the NUL fits the 8 bytes.
  append_string_bounded(destination, "g", 8);
  EXPECT_STREQ(destination, "abcdefg");  // NUL in the last byte
  EXPECT_EQ(destination[8], '#');
  append_string_bounded(destination, "", 8);  // nothing to add still fits
  EXPECT_STREQ(destination, "abcdefg");

  EXPECT_TRUE(aborts_silently([] {
    char full[8] = "abcdefg";  // capacity - 1 characters
    // 7 + 1 characters would need 9 bytes.
    append_string_bounded(full, "h", 8);
  }));
}

TEST(BoundedStrings, AppendChar) {
  char destination[8] = "abcdef";
  append_char_bounded(destination, '\0', 8);  // a NUL adds nothing
  EXPECT_STREQ(destination, "abcdef");
  append_char_bounded(destination, 'g', 8);
  EXPECT_STREQ(destination, "abcdefg");
  append_char_bounded(destination, '\0', 8);  // full, but a NUL still fits
  EXPECT_STREQ(destination, "abcdefg");

  EXPECT_TRUE(aborts_silently([] {
    char full[8] = "abcdefg";
    append_char_bounded(full, 'h', 8);
  }));
  EXPECT_TRUE(aborts_silently([] {
    char over[8] = "abcdefg";
    append_char_bounded(over, '\0', 7);  // already longer than the capacity allows
  }));
}

TEST(BoundedStrings, RequireDecimalDigits) {
  // Leading zeros are accepted; only '0' to '9' count.
  for (const char* text : {"0", "007", "1234567890"}) require_decimal_digits(text);
  // Null, empty, signs, blanks and a byte above 0x7F are all refused.
  for (const char* text : {static_cast<const char*>(nullptr), "", "12a", "-1", " 1", "1 ", "\xb9"}) {
    SCOPED_TRACE(text ? text : "(null)");
    EXPECT_TRUE(aborts_silently([text] { require_decimal_digits(text); }));
  }
}

// ---- Wide family ----------------------------------------------------------------

TEST(BoundedWideStrings, Copy) {
  wchar_t destination[5] = {L'#', L'#', L'#', L'#', L'#'};
  // The limit of 3 counts characters only, so the terminator goes into the fourth unit.
  copy_wide_string_bounded(destination, L"abc", 3);
  EXPECT_EQ(std::wstring(destination), L"abc");  // terminator in the fourth unit
  EXPECT_EQ(destination[4], L'#');
  // Even with a limit of 0, the terminator is still written.
  copy_wide_string_bounded(destination, L"", 0);
  EXPECT_EQ(destination[0], L'\0');

  SharedArray<wchar_t> shared(8);
  EXPECT_TRUE(aborts_silently([&] { copy_wide_string_bounded(shared.data(), L"abcd", 3); }));
  // The shared memory shows that the copy stored up to the limit and terminated it before
  // aborting.
  EXPECT_EQ(std::wstring(shared.data()), L"abc");  // what was stored stays, terminated
}

TEST(BoundedWideStrings, AppendString) {
  wchar_t destination[5] = L"ab";
  // "ab" plus "cd" reaches the limit of 4 characters, and the fifth unit holds the terminator.
  append_wide_string_bounded(destination, L"cd", 4);
  EXPECT_EQ(std::wstring(destination), L"abcd");
  append_wide_string_bounded(destination, L"", 4);
  EXPECT_EQ(std::wstring(destination), L"abcd");

  SharedArray<wchar_t> shared(8);
  wcscpy(shared.data(), L"ab");
  EXPECT_TRUE(aborts_silently([&] { append_wide_string_bounded(shared.data(), L"cde", 4); }));
  // As with the copy, the characters up to the limit stay and are terminated.
  EXPECT_EQ(std::wstring(shared.data()), L"abcd");
  EXPECT_TRUE(aborts_silently([] {
    wchar_t room[8] = L"";
    // A null source aborts instead of being treated as empty.
    append_wide_string_bounded(room, nullptr, 4);
  }));
  EXPECT_TRUE(aborts_silently([] {
    wchar_t over[8] = L"abcd";
    append_wide_string_bounded(over, L"", 3);  // holds more than the limit already
  }));
}

TEST(BoundedWideStrings, AppendChar) {
  wchar_t destination[4] = L"ab";
  // The limit is 3 characters in a 4-unit array.
  append_wide_char_bounded(destination, L'c', 3);
  EXPECT_EQ(std::wstring(destination), L"abc");
  EXPECT_TRUE(aborts_silently([] {
    wchar_t full[4] = L"abc";
    append_wide_char_bounded(full, L'd', 3);
  }));
}

TEST(BoundedWideStrings, AppendBytesAsWide) {
  wchar_t destination[6] = L"a";
  // Each narrow byte becomes one wide character, under the same character limit of 5.
  append_char_as_wide_bounded(destination, 'b', 5);
  append_string_as_wide_bounded(destination, "c/d", 5);
  EXPECT_EQ(std::wstring(destination), L"abc/d");
  append_string_as_wide_bounded(destination, "", 5);
  EXPECT_EQ(std::wstring(destination), L"abc/d");

  EXPECT_TRUE(aborts_silently([] {
    wchar_t room[8] = L"";
    append_char_as_wide_bounded(room, '\0', 4);  // a NUL converts to no character
  }));
  EXPECT_TRUE(aborts_silently([] {
    wchar_t full[4] = L"abc";
    append_char_as_wide_bounded(full, 'd', 3);
  }));
  SharedArray<wchar_t> shared(8);
  wcscpy(shared.data(), L"a");
  // "a" plus "bcd" against a limit of 3 leaves "abc" behind.
  EXPECT_TRUE(aborts_silently([&] { append_string_as_wide_bounded(shared.data(), "bcd", 3); }));
  EXPECT_EQ(std::wstring(shared.data()), L"abc");
}

TEST(BoundedWideStrings, RequireDecimalDigits) {
  // Only L'0' to L'9' pass; any other unit aborts.
  for (const wchar_t* text : {L"0", L"007", L"1234567890"}) require_wide_decimal_digits(text);
  const wchar_t minus_one[] = {static_cast<wchar_t>(-1), L'\0'};      // negative unit
  const wchar_t arabic_zero[] = {static_cast<wchar_t>(0x0660), L'\0'};  // a digit, but not "0".."9"
  for (const wchar_t* text : {static_cast<const wchar_t*>(nullptr), L"", L"12a", minus_one, arabic_zero}) {
    EXPECT_TRUE(aborts_silently([text] { require_wide_decimal_digits(text); }));
  }
}

// ---- Environment and paths --------------------------------------------------------

TEST(StringsEnvironment, SetGetUnset) {
  constexpr char NAME[] = "QUOBIX_STRINGS_TEST_VARIABLE";
  unsetenv(NAME);
  EXPECT_EQ(get_environment_variable(NAME), nullptr);
  // The wrapper returns 0 on success.
  EXPECT_EQ(set_environment_variable(NAME, "one"), 0);
  EXPECT_STREQ(get_environment_variable(NAME), "one");
  EXPECT_EQ(set_environment_variable(NAME, ""), 0);  // overwrites, even with empty text
  EXPECT_STREQ(get_environment_variable(NAME), "");

  // INT64_MIN has no positive counterpart in int64_t, so its text checks that the formatting
  // handles that edge.
  const std::vector<std::pair<int64_t, std::string>> numbers = {
      {-5, "-5"},
      {0, "0"},
      {getpid(), std::to_string(getpid())},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& [value, text] : numbers) {
    set_environment_variable_number(NAME, value);
    EXPECT_STREQ(get_environment_variable(NAME), text.c_str());
  }

  EXPECT_EQ(unset_environment_variable(NAME), 0);
  EXPECT_EQ(get_environment_variable(NAME), nullptr);
  // The C library's refusals come back as -1.
  EXPECT_EQ(set_environment_variable("A=B", "x"), -1);
  EXPECT_EQ(unset_environment_variable(""), -1);
  // The number variant returns nothing, and the refusal leaves no trace.
  set_environment_variable_number("A=B", 1);  // refused, and ignored
}

TEST(StringsCollapseSlashes, Table) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a//b///c", "a/b/c"},
      {"//x", "/x"},
      {"x//", "x/"},
      {"///", "/"},
      {"/a/./b/", "/a/./b/"},  // nothing but slashes is touched
      {"", ""},
  };
  for (const auto& [path, expected] : rows) {
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    // The collapsing works in place on the NUL-terminated buffer and never lengthens it.
    collapse_repeated_slashes(buffer.data());
    EXPECT_EQ(std::string(buffer.data()), expected) << path;
  }
}

}  // namespace
