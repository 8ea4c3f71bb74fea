// The message of an error a test expects.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zelvo::testing {

// The message of the error of kind E that the action throws; a test failure when it throws none.
template <typename E, typename Action>
std::string message_of(Action action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

}  // namespace zelvo::testing
