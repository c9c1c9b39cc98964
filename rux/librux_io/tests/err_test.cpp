/*
 * Checks how error numbers turn into names, texts and codes, by running tables of cases through
 * the conversion functions. A system number goes through rux_errno_to_err to reach a code, while
 * rux_errname and rux_strerror take such a code to its name and text. The tests of logged output
 * capture stderr around the calls and search the text afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "rux_io.h"

TEST(ErrTest, NamesAndMessages) {
  // Name and text need not agree: 400 has a text of its own, yet its name is ERR_UNKNOWN, as for
  // 405 and -8.
  struct Case {
    int code;
    const char* name;
    const char* text;
  } cases[] = {
      {0, "OK", "Success"},
      {8, "NOT_FOUND", "Requested object not found"},
      {13, "RESPONSE_TIMEOUT", "Peer did not respond or did not hold deadline"},
      {15, "ERR_UNKNOWN", "Unknown error"},
      {400, "ERR_UNKNOWN", "SSL protocol error"},
      {404, "PEER_CERTIFICATE_REJECTED", "The peer certificate has failed the verification"},
      {405, "ERR_UNKNOWN", "Unknown error"},
      {-8, "ERR_UNKNOWN", "Unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(rux_errname(c.code), c.name) << c.code;
    EXPECT_STREQ(rux_strerror(c.code), c.text) << c.code;
  }
}

TEST(ErrTest, SystemNumbersMapToCodes) {
  struct Case {
    int syserr, code;
  } cases[] = {{0, 0},      {8, 1},     {1460, 13},  {10054, 10}, {99999, 400}, {112, 5},
               {2, 8},      {3, 8},     {995, 19},   {87, 30},    {183, 70},    {10048, 4},
               {10047, 4},  {1231, 4},  {1232, 4},   {230, 6},    {233, 6},     {5, 37}};
  for (const Case& c : cases) EXPECT_EQ(rux_errno_to_err(c.syserr), c.code) << c.syserr;
}

TEST(ErrTest, UnknownSystemNumberIsLogged) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(rux_errno_to_err(7), RUX_ERR_UNKNOWN);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rux_errno_to_err: Failed to convert errno 7 to rux error. Return RUX_ERR_UNKNOWN value."),
            std::string::npos)
      << err;
}

TEST(ErrTest, SystemTexts) {
  char buf[256];
  EXPECT_EQ(rux_sys_strerror_r(2, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "The system cannot find the file specified.");
  EXPECT_EQ(rux_sys_strerror_r(987654, buf, sizeof buf), 22);
  EXPECT_STREQ(buf, "Unknown error 987654");
  char tiny[8];
  // Cutting the text short still returns 0: of the 8 bytes, 7 hold text and the last holds the
  // terminator.
  EXPECT_EQ(rux_sys_strerror_r(2, tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "The sys");
}

TEST(ErrTest, SyserrorLineAndLevelFilter) {
  testing::internal::CaptureStderr();
  rux_log_syserror(0, -2, "open %s", "x");
  rux_log_syserror(5, -2, "hidden %s", "y");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("open x; error 2 (The system cannot find the file specified.)\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  // The second search starts one character past the first hit, so another "error 2" from the level
  // 5 call would be found.
  EXPECT_EQ(err.find("error 2", err.find("error 2") + 1), std::string::npos);
}
