// Table runner for the record tests: each case is a JSON text and either the
// compact JSON of the record it reads as, or the reader's error text.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "records/record.hpp"

namespace ondrel::testing {

struct RecordCase {
  const char* input;
  const char* want;  // compact JSON of the record read, or the error text
};

// Reads through the text path (which also sees repeated keys) and drops the
// " at line L column C" that it adds; the value path must agree on every
// input without repeated keys.
template <class T>
void expect_reads(std::span<const RecordCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto from_text = read_record_text<T>(c.input);
    std::string got = from_text ? record_text(*from_text) : from_text.error();
    if (!from_text) {
      auto at = got.rfind(" at line ");
      ASSERT_NE(at, std::string::npos) << got;
      got.resize(at);
    }
    EXPECT_EQ(got, c.want);
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed.has_value());
    if (std::string(c.want).starts_with("duplicate field")) continue;
    auto from_value = read_record<T>(*parsed);
    EXPECT_EQ(from_value ? record_text(*from_value) : from_value.error(), c.want);
  }
}

}  // namespace ondrel::testing
