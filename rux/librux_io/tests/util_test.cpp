/*
 * Checks the library's small helpers for text, the machine, users and threads, each test on its
 * own. Strings that the UTF converters return belong to the caller and go back through rux_free,
 * and malformed input gives a null result.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>

#include "rux_io.h"
#include "thread.h"

TEST(UtilTest, Snprintf) {
  char buf[4];
  // The result is the full length of 6 even though only three characters and the NUL fit.
  EXPECT_EQ(rux_snprintf(buf, sizeof buf, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(rux_snprintf(nullptr, 0, "%s", "abcdef"), 6);
}

TEST(UtilTest, Utf) {
  // Empty text, counted or up to its NUL, is an empty string, not the
  // failure of malformed input.
  for (int len : {-1, 0}) {
    char16_t* w = rux_utf8_to_utf16(len ? "" : "abc", len);
    ASSERT_NE(w, nullptr) << len;
    EXPECT_EQ(w[0], 0);
    rux_free(w);
    char* n = rux_utf16_to_utf8(len ? u"" : u"abc", len);
    ASSERT_NE(n, nullptr) << len;
    EXPECT_STREQ(n, "");
    rux_free(n);
  }
  char16_t* w = nullptr;
  // The two-byte character becomes one unit and the four-byte one a surrogate pair, so w holds 5
  // units and its first 2 turn back into 3 bytes.
  w = rux_utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80z", -1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"a\u00e9\U0001F600z");
  char* back = rux_utf16_to_utf8(w, -1);
  EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x98\x80z");
  rux_free(back);
  back = rux_utf16_to_utf8(w, 2);
  EXPECT_STREQ(back, "a\xC3\xA9");
  rux_free(back);
  rux_free(w);
  EXPECT_EQ(rux_utf8_to_utf16("\xFF", -1), nullptr);
  const char16_t lone[] = {0xD800, 0};
  EXPECT_EQ(rux_utf16_to_utf8(lone, -1), nullptr);
}

TEST(UtilTest, Machine) {
  EXPECT_GE(rux_nr_processors(), 1);
  EXPECT_GT(rux_phys_memory_size(), 1ull << 20);
  EXPECT_EQ(is_root(), geteuid() == 0 ? 1 : 0);
  std::string name = getpwuid(geteuid())->pw_name;
  std::string upper = name;
  // toupper is undefined for a negative char, hence the cast.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The upper-case name is accepted, so case does not count in the match.
  EXPECT_EQ(set_user_if_root(upper.c_str()), 0);
  EXPECT_EQ(set_user_if_root("surely-not-this-user"), -1);
}

TEST(UtilTest, ThreadRecordPerThread) {
  rux_thread_rec* mine = rux_thread_tls();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(rux_thread_tls(), mine);
  EXPECT_EQ(mine->loop, nullptr);
  rux_thread_rec* other = nullptr;
  std::thread([&] {
    other = rux_thread_tls();
    EXPECT_EQ(other->process, nullptr);
  }).join();
  EXPECT_NE(other, mine);  // and it was freed when its thread ended (ASan checks leaks)
}

TEST(UtilTest, ThreadCreation) {
  pthread_t id;
  // Static, so that the lambda needs no capture and still converts to a plain function pointer; it
  // is read only after the join.
  static size_t seen = 0;
  ASSERT_EQ(ruxi_thread_create(&id, 8u << 20, [](void*) -> void* {
              pthread_attr_t a;
              pthread_getattr_np(pthread_self(), &a);
              pthread_attr_getstacksize(&a, &seen);
              pthread_attr_destroy(&a);
              return nullptr;
            }, nullptr),
            0);
  EXPECT_EQ(ruxi_thread_join(id), 0);
  EXPECT_GE(seen, 8u << 20);
  testing::internal::CaptureStderr();
  // One byte is below the smallest stack pthreads accepts, so setting the size fails and the errno
  // is logged.
  EXPECT_EQ(ruxi_thread_create(&id, 1, [](void*) -> void* { return nullptr; }, nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pthread_attr_setstacksize 1 failed: errno="), std::string::npos) << err;
}

TEST(UtilTest, NoOps) {
  EXPECT_EQ(rux_signal_add_handler(1, nullptr), 0);
  EXPECT_EQ(rux_signal_block(1), 0);
  EXPECT_EQ(is_dir_user_valid("/"), 0);
  rux_thread_setname("x");
}
